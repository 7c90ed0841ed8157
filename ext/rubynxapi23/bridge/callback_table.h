// The record of conversion services handed to the engine on every call.
// It is a binary interface with a separately built library: the slot order
// and every signature are fixed, and nothing may be inserted or reordered.
#ifndef RUBYNXAPI23_CALLBACK_TABLE_H
#define RUBYNXAPI23_CALLBACK_TABLE_H

#include <stddef.h>
#include <stdint.h>

#include <type_traits>

#include <ruby.h>

#include "../include/nolvex_engine.h"

struct CallbackTable {
    int32_t (*toDouble)(VALUE value, double* out);
    int32_t (*toInt)(VALUE value, int32_t* out);
    int32_t (*toBool)(VALUE value, int32_t* out);
    int32_t (*toText)(VALUE value, char** out);
    void (*freeText)(char* text);
    int32_t (*toTextArray)(VALUE value, char*** out, int32_t* count);
    void (*freeTextArray)(char** items, int32_t count);
    int32_t (*toDoubleArray)(VALUE value, double** out, int32_t* count);
    void (*freeDoubleArray)(double* items);
    int32_t (*toIntArray)(VALUE value, int32_t** out, int32_t* count);
    void (*freeIntArray)(int32_t* items);
    int32_t (*fromDouble)(double value, VALUE* out);
    int32_t (*fromInt)(int32_t value, VALUE* out);
    int32_t (*fromBool)(int32_t value, VALUE* out);
    int32_t (*fromText)(const char* text, VALUE* out);
    int32_t (*fromBytes)(const char* data, int32_t length, VALUE* out);
    int32_t (*fromDoubleArray)(const double* values, int32_t count, VALUE* out);
};

// No header, count or padding: the engine finds slot k at k pointers.
static_assert(sizeof(CallbackTable) == 17 * sizeof(void*), "CallbackTable must be 17 bare pointers");
static_assert(offsetof(CallbackTable, fromDoubleArray) == 16 * sizeof(void*), "slot 16 out of place");

// The engine writer's header declares the same table apart from Ruby; the
// two must never drift, so every slot is held to it: size, place and type.
static_assert(std::is_same<VALUE, NolvexValue>::value, "VALUE and NolvexValue differ");
static_assert(sizeof(CallbackTable) == sizeof(NolvexCallbackTable), "CallbackTable and nolvex_engine.h differ in size");
#define RUBYNXAPI23_SLOT_AS_IN_HEADER(slot)                                                             \
    static_assert(offsetof(CallbackTable, slot) == offsetof(NolvexCallbackTable, slot),               \
                  "CallbackTable::" #slot " is not where nolvex_engine.h puts it");                  \
    static_assert(std::is_same<decltype(CallbackTable::slot), decltype(NolvexCallbackTable::slot)>::value, \
                  "CallbackTable::" #slot " has another type than in nolvex_engine.h")
RUBYNXAPI23_SLOT_AS_IN_HEADER(toDouble);
RUBYNXAPI23_SLOT_AS_IN_HEADER(toInt);
RUBYNXAPI23_SLOT_AS_IN_HEADER(toBool);
RUBYNXAPI23_SLOT_AS_IN_HEADER(toText);
RUBYNXAPI23_SLOT_AS_IN_HEADER(freeText);
RUBYNXAPI23_SLOT_AS_IN_HEADER(toTextArray);
RUBYNXAPI23_SLOT_AS_IN_HEADER(freeTextArray);
RUBYNXAPI23_SLOT_AS_IN_HEADER(toDoubleArray);
RUBYNXAPI23_SLOT_AS_IN_HEADER(freeDoubleArray);
RUBYNXAPI23_SLOT_AS_IN_HEADER(toIntArray);
RUBYNXAPI23_SLOT_AS_IN_HEADER(freeIntArray);
RUBYNXAPI23_SLOT_AS_IN_HEADER(fromDouble);
RUBYNXAPI23_SLOT_AS_IN_HEADER(fromInt);
RUBYNXAPI23_SLOT_AS_IN_HEADER(fromBool);
RUBYNXAPI23_SLOT_AS_IN_HEADER(fromText);
RUBYNXAPI23_SLOT_AS_IN_HEADER(fromBytes);
RUBYNXAPI23_SLOT_AS_IN_HEADER(fromDoubleArray);
#undef RUBYNXAPI23_SLOT_AS_IN_HEADER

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

// The engine's one entry. argv is passed through as Ruby gave it.
typedef int32_t (*RunMethod)(CallbackTable* table, int32_t argc, VALUE* argv, VALUE* result,
                             char* message);

#endif
