/*
 * The engine the benchmark drives, declared from the binary contract like
 * the test engine. With three arguments it returns at once, so a call costs
 * only the bridge; with two, argument 0 picks an operation over argument 1.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

typedef uintptr_t Value;

typedef struct {
    int32_t (*toDouble)(Value value, double* out);
    int32_t (*toInt)(Value value, int32_t* out);
    int32_t (*toBool)(Value value, int32_t* out);
    int32_t (*toText)(Value value, char** out);
    void (*freeText)(char* text);
    int32_t (*toTextArray)(Value value, char*** out, int32_t* count);
    void (*freeTextArray)(char** items, int32_t count);
    int32_t (*toDoubleArray)(Value value, double** out, int32_t* count);
    void (*freeDoubleArray)(double* items);
    int32_t (*toIntArray)(Value value, int32_t** out, int32_t* count);
    void (*freeIntArray)(int32_t* items);
    int32_t (*fromDouble)(double value, Value* out);
    int32_t (*fromInt)(int32_t value, Value* out);
    int32_t (*fromBool)(int32_t value, Value* out);
    int32_t (*fromText)(const char* text, Value* out);
    int32_t (*fromBytes)(const char* data, int32_t length, Value* out);
    int32_t (*fromDoubleArray)(const double* values, int32_t count, Value* out);
} Services;

enum { sumDoubles = 1, sumInts = 2, textBytes = 3, makeDoubles = 4 };

static double* series;
static int32_t seriesLength;

__attribute__((visibility("default"))) int32_t runMethod(const Services* s, int32_t argc, Value* argv,
                                                         Value* result, char* message) {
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
        s->freeDoubleArray(items);
        return s->fromDouble(sum, result);
    }
    if (op == sumInts) {
        int32_t* items;
        int32_t n;
        if (!s->toIntArray(argv[1], &items, &n)) return 0;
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
        for (int32_t i = 0; i < n; ++i) total += (double)strlen(items[i]);
        s->freeTextArray(items, n);
        return s->fromDouble(total, result);
    }
    if (op == makeDoubles) {
        int32_t n;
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
