/*
 * The engine rake bench:instructions counts under callgrind: one call runs
 * one service n times, so what a service costs is not buried under the
 * cost of getting into the engine. With three arguments it returns at once
 * (the call row); with four, (operation, n, value, nil) runs operation n
 * times over value. Its loop has the shape of the floors' loop in
 * bench/noop/noop.c, so that the two differ only in what is called.
 */
#include <stdint.h>
#include <string.h>

#include "nolvex_engine.h"

typedef NolvexValue Value;
typedef NolvexCallbackTable Services;

/* The operations, numbered as bench/instructions.rb numbers them. */
enum {
    opToDouble = 1,
    opToInt,
    opToBool,
    opToText,
    opToDoubleArray,
    opToIntArray,
    opToTextArray,
    opFromDouble,
    opFromInt,
    opFromBool,
    opFromText,
    opFromBytes,
    opFromDoubleArray
};

static const double series[10] = {0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5};

/* Every result lands here, so that no call's work is dead to the compiler. */
static volatile double sink;

static int32_t fail(char* message, const char* text) {
    strcpy(message, text);
    return 0;
}

NOLVEX_EXPORT int32_t runMethod(const Services* s, int32_t argc, Value* argv, Value* result, char* message) {
    if (argc == 3) return 1;
    int32_t op = 0;
    int32_t n = 0;
    if (argc != 4 || !s->toInt(argv[0], &op) || !s->toInt(argv[1], &n)) {
        return fail(message, "count: (operation, n, value, nil) expected");
    }
    const Value v = argv[2];
    int32_t ok = 1;
    for (int32_t i = 0; i < n; ++i) {
        switch (op) {
            case opToDouble: {
                double d = 0;
                ok &= s->toDouble(v, &d);
                sink = d;
                break;
            }
            case opToInt: {
                int32_t k = 0;
                ok &= s->toInt(v, &k);
                sink = k;
                break;
            }
            case opToBool: {
                int32_t k = 0;
                ok &= s->toBool(v, &k);
                sink = k;
                break;
            }
            case opToText: {
                char* t = NULL;
                ok &= s->toText(v, &t);
                sink = (double)t[0];
                s->freeText(t);
                break;
            }
            case opToDoubleArray: {
                double* items = NULL;
                int32_t count = 0;
                ok &= s->toDoubleArray(v, &items, &count);
                sink = count ? items[count - 1] : 0.0;
                s->freeDoubleArray(items);
                break;
            }
            case opToIntArray: {
                int32_t* items = NULL;
                int32_t count = 0;
                ok &= s->toIntArray(v, &items, &count);
                sink = count ? items[count - 1] : 0;
                s->freeIntArray(items);
                break;
            }
            case opToTextArray: {
                char** items = NULL;
                int32_t count = 0;
                ok &= s->toTextArray(v, &items, &count);
                sink = count ? (double)items[count - 1][0] : 0.0;
                s->freeTextArray(items, count);
                break;
            }
            case opFromDouble:
                ok &= s->fromDouble(0.5, result);
                break;
            case opFromInt:
                ok &= s->fromInt(7, result);
                break;
            case opFromBool:
                ok &= s->fromBool(1, result);
                break;
            case opFromText:
                ok &= s->fromText("title", result);
                break;
            case opFromBytes:
                ok &= s->fromBytes("title", 5, result);
                break;
            case opFromDoubleArray:
                ok &= s->fromDoubleArray(series, 10, result);
                break;
            default:
                return fail(message, "count: unknown operation");
        }
    }
    return ok ? 1 : fail(message, "count: a service failed");
}
