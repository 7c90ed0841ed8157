/*
 * nolvex_engine.h: what an engine library (libnolvex.so) and the Ruby
 * extension rubynxapi23 agree on. Plain C (C99 or later, or C++); it needs
 * no Ruby header, and the extension checks its own table against this one
 * when it is built. The engine writer's guide, nolvex_engine.md, lies
 * beside this file.
 *
 * The engine exports one function, runMethod, with C linkage and default
 * visibility. On every RubyNxApi.callMethod the extension calls it with a
 * table of 17 conversion services, the call's arguments as Ruby gave them,
 * a result preset to nil and a message buffer.
 *
 * Rules for the engine:
 *  - A NolvexValue is an opaque machine word: never look inside it.
 *  - A value the engine makes lives in *result or on the engine's stack
 *    (where the collector's scan of the stack sees it), never in the
 *    engine's heap across further service calls: the collector does not
 *    see the heap, and may free or move the object.
 *  - Services only inside runMethod, on its thread. One thread at a time
 *    is inside runMethod; it is entered again only from a conversion on the
 *    same thread calling callMethod again.
 *  - No C++ exception may leave runMethod.
 *  - The to-Ruby services (fromDouble ... fromDoubleArray) may raise a Ruby
 *    exception (no memory, a negative length), which leaves runMethod
 *    without returning: no code after the call runs. Release every block
 *    before calling one, and leave engine-wide state as it must be found
 *    by the next call. A block the service itself reads (the bytes given
 *    to fromBytes, say) cannot be released first: keep it where the next
 *    call finds and releases it (an engine-wide pointer), and clear that
 *    pointer once the service has returned and the block is released.
 *  - The from-Ruby services (toDouble ... toIntArray) never leave without
 *    returning; they may run Ruby code (a to_s), which may call back into
 *    the engine.
 */
#ifndef NOLVEX_ENGINE_H
#define NOLVEX_ENGINE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The interface version this header describes: an extension built with it
 * publishes it as RubyNxApi::MajorVer and RubyNxApi::MinorVer. A minor
 * version adds to the interface; a major one changes what is there. */
#define NOLVEX_INTERFACE_MAJOR 5
#define NOLVEX_INTERFACE_MINOR 0

/* A Ruby value, as the extension hands it over. */
typedef uintptr_t NolvexValue;

/* Size of runMethod's message buffer, its NUL included. */
#define NOLVEX_MESSAGE_SIZE 1024

/* What runMethod and every int32_t service return. runMethod's result is
 * taken as success whenever it is not NOLVEX_FAILURE. */
#define NOLVEX_SUCCESS 1
#define NOLVEX_FAILURE 0

/*
 * The services, in this order; slot k lies k pointers from the start, with
 * nothing before, between or after. A service that fails writes nothing the
 * engine must release.
 */
typedef struct NolvexCallbackTable {
    /* 0: the value as a double. */
    int32_t (*toDouble)(NolvexValue value, double* out);
    /* 1: the value as a 32-bit integer (rounded half up). */
    int32_t (*toInt)(NolvexValue value, int32_t* out);
    /* 2: the value's truth (nil and false are 0, all else 1). */
    int32_t (*toBool)(NolvexValue value, int32_t* out);
    /* 3: the value as a NUL-terminated text; the engine owns *out until
     * it hands it to freeText. */
    int32_t (*toText)(NolvexValue value, char** out);
    /* 4: releases a text from toText; a null text is harmless. */
    void (*freeText)(char* text);
    /* 5: an Array as *count texts; the engine owns the block and its texts
     * until it hands both, with the same count, to freeTextArray. */
    int32_t (*toTextArray)(NolvexValue value, char*** out, int32_t* count);
    /* 6: releases a block from toTextArray with its texts; null is
     * harmless. */
    void (*freeTextArray)(char** items, int32_t count);
    /* 7: an Array as *count doubles; the engine owns the block until it
     * hands it to freeDoubleArray. */
    int32_t (*toDoubleArray)(NolvexValue value, double** out, int32_t* count);
    /* 8: releases a block from toDoubleArray; null is harmless. */
    void (*freeDoubleArray)(double* items);
    /* 9: an Array as *count 32-bit integers; the engine owns the block
     * until it hands it to freeIntArray. */
    int32_t (*toIntArray)(NolvexValue value, int32_t** out, int32_t* count);
    /* 10: releases a block from toIntArray; null is harmless. */
    void (*freeIntArray)(int32_t* items);
    /* 11: a Float. May leave without returning (see above). */
    int32_t (*fromDouble)(double value, NolvexValue* out);
    /* 12: an Integer. */
    int32_t (*fromInt)(int32_t value, NolvexValue* out);
    /* 13: true or false. */
    int32_t (*fromBool)(int32_t value, NolvexValue* out);
    /* 14: a binary String of the text up to its NUL; the text stays the
     * engine's. May leave without returning. */
    int32_t (*fromText)(const char* text, NolvexValue* out);
    /* 15: a binary String of length bytes, NULs kept; the bytes stay the
     * engine's. May leave without returning. */
    int32_t (*fromBytes)(const char* data, int32_t length, NolvexValue* out);
    /* 16: an Array of count Floats; the doubles stay the engine's. May
     * leave without returning. */
    int32_t (*fromDoubleArray)(const double* values, int32_t count, NolvexValue* out);
} NolvexCallbackTable;

#if defined(__GNUC__) || defined(__clang__)
#define NOLVEX_EXPORT __attribute__((visibility("default")))
#else
#define NOLVEX_EXPORT
#endif

/*
 * The engine's entry. argv holds the callMethod arguments exactly as given;
 * *result is nil until the engine stores its answer. On failure the engine
 * writes a NUL-terminated message into message (at most NOLVEX_MESSAGE_SIZE
 * bytes, NUL included), which becomes a TypeError, and returns
 * NOLVEX_FAILURE; otherwise it returns NOLVEX_SUCCESS and callMethod
 * returns *result.
 */
NOLVEX_EXPORT int32_t runMethod(const NolvexCallbackTable* table, int32_t argc, NolvexValue* argv,
                                NolvexValue* result, char* message);

#ifdef __cplusplus
}
#endif

#endif
