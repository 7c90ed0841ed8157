// The record of conversion services handed to the engine on every call.
// It is a binary interface with a separately built library: the slot order
// and every signature are fixed, and nothing may be inserted or reordered.
#ifndef RUBYNXAPI23_CALLBACK_TABLE_H
#define RUBYNXAPI23_CALLBACK_TABLE_H

#include <stddef.h>
#include <stdint.h>

#include <type_traits>

#include <ruby.h>

#include "include/nolvex_engine.h"

// The engine is handed the record its writer's header declares, and called
// through that header's own type of runMethod: calling a function through
// another type, even one laid out alike, is undefined behaviour.
typedef NolvexCallbackTable CallbackTable;
static_assert(std::is_same<VALUE, NolvexValue>::value, "VALUE and NolvexValue differ");

// No header, count or padding: the engine finds slot k at k pointers.
static_assert(sizeof(CallbackTable) == 17 * sizeof(void*), "CallbackTable must be 17 bare pointers");

// Every slot where and as the services are written.
#define RUBYNXAPI23_SLOT(index, slot, type)                                                   \
    static_assert(offsetof(CallbackTable, slot) == (index) * sizeof(void*), #slot " out of place"); \
    static_assert(std::is_same<decltype(CallbackTable::slot), type>::value, #slot " has another type")
RUBYNXAPI23_SLOT(0, toDouble, int32_t (*)(VALUE, double*));
RUBYNXAPI23_SLOT(1, toInt, int32_t (*)(VALUE, int32_t*));
RUBYNXAPI23_SLOT(2, toBool, int32_t (*)(VALUE, int32_t*));
RUBYNXAPI23_SLOT(3, toText, int32_t (*)(VALUE, char**));
RUBYNXAPI23_SLOT(4, freeText, void (*)(char*));
RUBYNXAPI23_SLOT(5, toTextArray, int32_t (*)(VALUE, char***, int32_t*));
RUBYNXAPI23_SLOT(6, freeTextArray, void (*)(char**, int32_t));
RUBYNXAPI23_SLOT(7, toDoubleArray, int32_t (*)(VALUE, double**, int32_t*));
RUBYNXAPI23_SLOT(8, freeDoubleArray, void (*)(double*));
RUBYNXAPI23_SLOT(9, toIntArray, int32_t (*)(VALUE, int32_t**, int32_t*));
RUBYNXAPI23_SLOT(10, freeIntArray, void (*)(int32_t*));
RUBYNXAPI23_SLOT(11, fromDouble, int32_t (*)(double, VALUE*));
RUBYNXAPI23_SLOT(12, fromInt, int32_t (*)(int32_t, VALUE*));
RUBYNXAPI23_SLOT(13, fromBool, int32_t (*)(int32_t, VALUE*));
RUBYNXAPI23_SLOT(14, fromText, int32_t (*)(const char*, VALUE*));
RUBYNXAPI23_SLOT(15, fromBytes, int32_t (*)(const char*, int32_t, VALUE*));
RUBYNXAPI23_SLOT(16, fromDoubleArray, int32_t (*)(const double*, int32_t, VALUE*));
#undef RUBYNXAPI23_SLOT

// Size of the engine's message buffer and of the load message; fixed by the
// engine contract, never passed.
constexpr size_t messageSize = 1024;
static_assert(messageSize == NOLVEX_MESSAGE_SIZE, "message size differs from nolvex_engine.h");

// The interface version this table is, published as RubyNxApi::MajorVer and
// MinorVer. The header engines are built with says which version it is, so
// the two must change together.
constexpr int interfaceMajor = 5;
constexpr int interfaceMinor = 0;
static_assert(interfaceMajor == NOLVEX_INTERFACE_MAJOR && interfaceMinor == NOLVEX_INTERFACE_MINOR,
              "the interface version differs from nolvex_engine.h");

// The engine's one entry, of the header's exact type. argv is passed
// through as Ruby gave it.
typedef decltype(&runMethod) RunMethod;

#endif
