// Building the engine's results. An exception here (no memory, a negative
// length) is meant to reach the caller of callMethod, leaving the engine
// without returning; the call is ended first, so that the engine is not
// left busy and nothing points at the abandoned call. Once the call has
// control flow to deliver, builders make nothing.
#include <string.h>

#include "call/gate.h"
#include "convert/services.h"

namespace {
struct Making {
    const void* data;
    long count;
    double value;
    VALUE made;
};
}  // namespace

// A negative count is refused by the interpreter with an ArgumentError.
// Inlined, so that each builder keeps one frame.
__attribute__((always_inline)) static inline void makeOrLeave(VALUE (*make)(VALUE), Making* making, VALUE* out) {
    *out = buildForCall(make, making, making->count < 0) ? making->made : Qnil;
}

static VALUE makeFloat(VALUE arg) {
    Making* m = reinterpret_cast<Making*>(arg);
    m->made = rb_float_new(m->value);
    return Qnil;
}

// Doubles the interpreter keeps inside the VALUE itself (flonums), so that
// building one allocates nothing and cannot raise: +0.0, and every binary
// exponent strictly inside the flonum range 2^-255..2^256. Its edges are
// left to the protected builder, whatever the interpreter makes of them.
static inline bool isFlonumDouble(double value) {
#if USE_FLONUM
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    const uint64_t exponent = (bits >> 52) & 0x7FF;
    return bits == 0 || (exponent > 0x300 && exponent < 0x4FF);
#else
    (void)value;
    return false;
#endif
}

int32_t fromDouble(double value, VALUE* out) {
    if (RB_LIKELY(isFlonumDouble(value))) {
        *out = rb_float_new(value);
        return 1;
    }
    Making making = {nullptr, 0, value, Qnil};
    makeOrLeave(makeFloat, &making, out);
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

static VALUE makeText(VALUE arg) {
    Making* m = reinterpret_cast<Making*>(arg);
    const char* text = static_cast<const char*>(m->data);
    m->made = text ? rb_str_new_cstr(text) : rb_str_new(nullptr, 0);
    return Qnil;
}

int32_t fromText(const char* text, VALUE* out) {
    Making making = {text, 0, 0.0, Qnil};
    makeOrLeave(makeText, &making, out);
    return 1;
}

static VALUE makeBytes(VALUE arg) {
    Making* m = reinterpret_cast<Making*>(arg);
    m->made = rb_str_new(static_cast<const char*>(m->data), m->count);
    return Qnil;
}

int32_t fromBytes(const char* data, int32_t length, VALUE* out) {
    Making making = {data, static_cast<long>(length), 0.0, Qnil};
    makeOrLeave(makeBytes, &making, out);
    return 1;
}

static VALUE makeDoubleArray(VALUE arg) {
    Making* m = reinterpret_cast<Making*>(arg);
    const double* values = static_cast<const double*>(m->data);
    const long count = m->count;
    // Sized once: appending then never reallocates.
    VALUE array = rb_ary_new_capa(count);
    // Floats are appended a batch at a time: one append call per batch
    // instead of one per element. The batch lives on this stack, where the
    // collector's conservative scan keeps its Floats alive until appended.
    VALUE batch[64];
    // From here on the compiler must keep batch in memory across calls.
    __asm__ volatile("" : : "r"(batch) : "memory");
    long i = 0;
    while (i < count) {
        long n = 0;
        while (n < 64 && i < count) batch[n++] = rb_float_new(values[i++]);
        rb_ary_cat(array, batch, n);
    }
    RB_GC_GUARD(array);
    m->made = array;
    return Qnil;
}

int32_t fromDoubleArray(const double* values, int32_t count, VALUE* out) {
    Making making = {values, static_cast<long>(count), 0.0, Qnil};
    makeOrLeave(makeDoubleArray, &making, out);
    return 1;
}
