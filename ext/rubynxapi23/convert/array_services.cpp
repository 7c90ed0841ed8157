#include <stdlib.h>

#include "convert.h"
#include "element_workers.h"
#include "protect.h"

// The three readers share one shape. convertOne(element, slot) fills one
// slot or returns false; releaseConverted(block, n) gives back what the
// first n slots own. Nothing here may have a destructor: a Ruby exception
// never crosses these frames, but a longjmp out of the engine might.
template <typename T, typename ConvertOne, typename ReleaseConverted>
static int32_t readArray(VALUE value, T** out, int32_t* count, ConvertOne convertOne,
                         ReleaseConverted releaseConverted) {
    if (conversionBlocked()) return 0;
    if (NIL_P(value)) {
        *count = 0;
        *out = nullptr;
        return 1;
    }
    // No to_a/to_ary: reading must not run Ruby code the caller did not ask for.
    if (!RB_TYPE_P(value, T_ARRAY)) return 0;
    const long n = RARRAY_LEN(value);
    if (n > INT32_MAX) return 0;
    T* block = static_cast<T*>(malloc(static_cast<size_t>(n) * sizeof(T)));
    if (!block && n > 0) {
        failForMemory();
        return 0;
    }
    *count = static_cast<int32_t>(n);
    *out = block;
    for (long i = 0; i < n; ++i) {
        // Fetched afresh: a conversion may have run Ruby code that changed
        // the Array. A position past its current end reads as nil, as ary[i].
        VALUE element = i < RARRAY_LEN(value) ? RARRAY_AREF(value, i) : Qnil;
        if (!convertOne(element, &block[i])) {
            releaseConverted(block, i);
            free(block);
            // Nothing dangling: an engine that releases after a failure
            // releases nothing.
            *out = nullptr;
            *count = 0;
            return 0;
        }
    }
    RB_GC_GUARD(value);
    return 1;
}

static void releaseNothing(void*, long) {}

int32_t toDoubleArray(VALUE value, double** out, int32_t* count) {
    bool integerToFBuiltIn = integerToFIsBuiltIn();
    return readArray(
        value, out, count,
        [&](VALUE element, double* slot) {
            if (fastDouble(element, integerToFBuiltIn, slot)) return true;
            DoubleRecord record = {element, slot};
            bool ok = runProtected(doubleWorker, &record);
            integerToFBuiltIn = integerToFIsBuiltIn();
            return ok;
        },
        releaseNothing);
}

int32_t toIntArray(VALUE value, int32_t** out, int32_t* count) {
    bool integerToFBuiltIn = integerToFIsBuiltIn();
    return readArray(
        value, out, count,
        [&](VALUE element, int32_t* slot) {
            if (fastInt(element, integerToFBuiltIn, slot)) return true;
            IntRecord record = {element, slot};
            bool ok = runProtected(intWorker, &record);
            integerToFBuiltIn = integerToFIsBuiltIn();
            return ok;
        },
        releaseNothing);
}

static void releaseTexts(char** items, long n) {
    for (long i = 0; i < n; ++i) freeText(items[i]);
}

int32_t toTextArray(VALUE value, char*** out, int32_t* count) {
    bool stringToSBuiltIn = stringToSIsBuiltIn();
    return readArray(
        value, out, count,
        [&](VALUE element, char** slot) {
            if (isPlainString(element, stringToSBuiltIn)) return copyPlainString(element, slot);
            TextRecord record = {element, slot};
            bool ok = runProtected(textWorker, &record);
            stringToSBuiltIn = stringToSIsBuiltIn();
            return ok;
        },
        releaseTexts);
}

void freeTextArray(char** items, int32_t count) {
    if (!items) return;
    releaseTexts(items, count);
    free(items);
}

void freeDoubleArray(double* items) {
    free(items);
}

void freeIntArray(int32_t* items) {
    free(items);
}
