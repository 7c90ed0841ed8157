/*
 * The engine rake bench:instructions counts under callgrind: one call runs
 * one service n times, so what a service costs is not buried under the
 * cost of getting into the engine. With three arguments it returns at once
 * (the call row); with four, (operation, n, value, nil) runs operation n
 * times over value. Its loop has the shape of the floors' loop in
 * bench/noop/noop.c, so that the two differ only in what is called. With
 * five, (chart, n, series, title, nil) reads a chart's arguments n times as
 * a server's call does and answers a checksum of what it read: the chart
 * row runs it once per call, through our table and through the floors'.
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
    opFromDoubleArray,
    /* 14 is a floor's own (bench/noop/noop.c). */
    opChart = 15
};

static const double series[10] = {0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5};

/* Every result lands here, so that no call's work is dead to the compiler. */
static volatile double sink;

static int32_t fail(char* message, const char* text) {
    strcpy(message, text);
    return 0;
}

/* What a chart's call read, as one number: the bench checks that our
 * services and the floors read the same. Unsigned, as it wraps. */
static int32_t checksum(const double* items, int32_t count, const char* text) {
    uint32_t sum = 0;
    for (int32_t k = 0; k < count; ++k) sum = sum * 31u + (uint32_t)(int32_t)(items[k] * 4.0);
    for (const char* c = text; *c; ++c) sum = sum * 31u + (unsigned char)*c;
    return (int32_t)(sum & 0x7fffffffu);
}

/* A chart's call, (chart, n, series, title, nil): its series by
 * toDoubleArray, its title by toText, both released before the answer is
 * made. Never inlined, so that runMethod's loop compiles as it did before
 * and the other rows' counts stay comparable. */
__attribute__((noinline)) static int32_t chart(const Services* s, Value* argv, Value* result, char* message) {
    int32_t op = 0;
    int32_t n = 0;
    if (!s->toInt(argv[0], &op) || op != opChart || !s->toInt(argv[1], &n)) {
        return fail(message, "count: (chart, n, series, title, nil) expected");
    }
    const Value floats = argv[2];
    const Value title = argv[3];
    int32_t sum = 0;
    for (int32_t i = 0; i < n; ++i) {
        double* items = NULL;
        int32_t count = 0;
        char* text = NULL;
        if (!s->toDoubleArray(floats, &items, &count)) return fail(message, "count: the series did not read");
        if (!s->toText(title, &text)) {
            s->freeDoubleArray(items);
            return fail(message, "count: the title did not read");
        }
        sum = checksum(items, count, text);
        s->freeText(text);
        s->freeDoubleArray(items);
    }
    return s->fromInt(sum, result) ? 1 : fail(message, "count: the answer was not made");
}

NOLVEX_EXPORT int32_t runMethod(const Services* s, int32_t argc, Value* argv, Value* result, char* message) {
    if (argc == 3) return 1;
    if (argc == 5) return chart(s, argv, result, message);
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
