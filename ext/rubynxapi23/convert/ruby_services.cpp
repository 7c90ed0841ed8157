// Building the engine's results. Not protected: a Ruby exception here (no
// memory, a negative length) is meant to reach the caller of callMethod.
#include "convert.h"

int32_t fromDouble(double value, VALUE* out) {
    *out = rb_float_new(value);
    return 1;
}

int32_t fromInt(int32_t value, VALUE* out) {
    *out = INT2FIX(value);
    return 1;
}

int32_t fromBool(int32_t value, VALUE* out) {
    *out = value ? Qtrue : Qfalse;
    return 1;
}

int32_t fromText(const char* text, VALUE* out) {
    *out = text ? rb_str_new_cstr(text) : rb_str_new(nullptr, 0);
    return 1;
}

int32_t fromBytes(const char* data, int32_t length, VALUE* out) {
    *out = rb_str_new(data, static_cast<long>(length));
    return 1;
}

int32_t fromDoubleArray(const double* values, int32_t count, VALUE* out) {
    // Sized once: appending then never reallocates.
    VALUE array = rb_ary_new_capa(static_cast<long>(count));
    // Floats are appended a batch at a time: one append call per batch
    // instead of one per element. The batch lives on this stack, where the
    // collector's conservative scan keeps its Floats alive until appended.
    VALUE batch[64];
    // From here on the compiler must keep batch in memory across calls.
    __asm__ volatile("" : : "r"(batch) : "memory");
    int32_t i = 0;
    while (i < count) {
        int32_t n = 0;
        while (n < 64 && i < count) batch[n++] = rb_float_new(values[i++]);
        rb_ary_cat(array, batch, n);
    }
    RB_GC_GUARD(array);
    *out = array;
    return 1;
}
