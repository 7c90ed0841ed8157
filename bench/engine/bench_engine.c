/*
 * The engine the benchmark drives, built against the engine writer's
 * header. With three arguments it returns at once, so a call costs only
 * the bridge; with two, argument 0 picks an operation over argument 1.
 */
#include <stdlib.h>
#include <string.h>

#include "nolvex_engine.h"

enum { sumDoubles = 1, sumInts = 2, textBytes = 3, makeDoubles = 4 };

/* Kept between calls and only ever grown: series[i] is 0.5 * i for each i below seriesLength, so
   after a call with n = 1000, one with n = 10 reuses the first ten values. */
static double* series;
static int32_t seriesLength;

NOLVEX_EXPORT int32_t runMethod(const NolvexCallbackTable* s, int32_t argc, NolvexValue* argv, NolvexValue* result,
                                char* message) {
    if (argc == 3) return 1;
    int32_t op = 0;
    if (argc != 2 || !s->toInt(argv[0], &op)) {
        strcpy(message, "bench: (operation, argument) expected");
        return 0;
    }
    if (op == sumDoubles) {
        double* items;
        int32_t n;
        if (!s->toDoubleArray(argv[1], &items, &n)) return 0;
        double sum = 0;
        for (int32_t i = 0; i < n; ++i) sum += items[i];
        /* Released before fromDouble, since a to-Ruby service may leave without returning and the
           block would then be lost. */
        s->freeDoubleArray(items);
        return s->fromDouble(sum, result);
    }
    if (op == sumInts) {
        int32_t* items;
        int32_t n;
        if (!s->toIntArray(argv[1], &items, &n)) return 0;
        /* Summed as a double because an int32_t total could overflow: two elements of 2147483647
           give 4294967294 exactly. */
        double sum = 0;
        for (int32_t i = 0; i < n; ++i) sum += items[i];
        s->freeIntArray(items);
        return s->fromDouble(sum, result);
    }
    if (op == textBytes) {
        char** items;
        int32_t n;
        if (!s->toTextArray(argv[1], &items, &n)) return 0;
        double total = 0;
        /* Counts bytes, not characters, so a two-byte UTF-8 letter adds 2. */
        for (int32_t i = 0; i < n; ++i) total += (double)strlen(items[i]);
        s->freeTextArray(items, n);
        return s->fromDouble(total, result);
    }
    if (op == makeDoubles) {
        int32_t n;
        /* A negative n would skip the growth below and reach fromDoubleArray as a count. */
        if (!s->toInt(argv[1], &n) || n < 0) return 0;
        if (n > seriesLength) {
            free(series);
            series = malloc((size_t)n * sizeof(double));
            for (int32_t i = 0; i < n; ++i) series[i] = 0.5 * i;
            seriesLength = n;
        }
        return s->fromDoubleArray(series, n, result);
    }
    strcpy(message, "bench: unknown operation");
    return 0;
}
