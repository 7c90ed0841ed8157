/*
 * The peers of the bridge: a C method of arity -1 that does nothing, and
 * for each array reader the least work that does the same job as the bench
 * engine's operation over it. Each walks the Array's own element pointer
 * once, converts by the same rules (reserved windows, half up), writes one
 * malloc'd block, sums it and frees it: no Ruby code, no checks of
 * redefined methods, no protection.
 */
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <ruby.h>

static VALUE noop(int argc, VALUE* argv, VALUE self) {
    (void)argc;
    (void)argv;
    (void)self;
    return Qnil;
}

static double snap(double x) {
    if (!(fabs(x) > 1.499e308)) return x;
    if (x > 1.699e308 && x < 1.701e308) return 1.7e308;
    if (x > -1.701e308 && x < -1.699e308) return -1.7e308;
    if (x > 1.599e308 && x < 1.601e308) return 1.6e308;
    if (x > 1.499e308 && x < 1.501e308) return 1.5e308;
    return x;
}

static double number(VALUE v) {
    if (RB_FLOAT_TYPE_P(v)) return snap(RFLOAT_VALUE(v));
    if (FIXNUM_P(v)) return (double)FIX2LONG(v);
    if (NIL_P(v)) return 0.0;
    rb_raise(rb_eTypeError, "ideal loops take Floats, small Integers and nil only");
}

static int32_t rounded(double x) {
    double f = floor(x);
    if (x - f >= 0.5) f += 1.0;
    if (f >= -2147483648.0 && f <= 2147483647.0) return (int32_t)f;
    if (f >= 2147483648.0 && f < 4294967296.0) return (int32_t)((uint32_t)(f - 2147483648.0) | 0x80000000u);
    return INT32_MIN;
}

static VALUE sumDoubles(VALUE self, VALUE array) {
    (void)self;
    long n = RARRAY_LEN(array);
    const VALUE* elements = RARRAY_CONST_PTR(array);
    double* block = malloc((size_t)n * sizeof(double));
    for (long i = 0; i < n; ++i) block[i] = number(elements[i]);
    double sum = 0;
    for (long i = 0; i < n; ++i) sum += block[i];
    free(block);
    return rb_float_new(sum);
}

static VALUE sumInts(VALUE self, VALUE array) {
    (void)self;
    long n = RARRAY_LEN(array);
    const VALUE* elements = RARRAY_CONST_PTR(array);
    int32_t* block = malloc((size_t)n * sizeof(int32_t));
    for (long i = 0; i < n; ++i) block[i] = rounded(number(elements[i]));
    double sum = 0;
    for (long i = 0; i < n; ++i) sum += block[i];
    free(block);
    return rb_float_new(sum);
}

static VALUE textBytes(VALUE self, VALUE array) {
    (void)self;
    long n = RARRAY_LEN(array);
    const VALUE* elements = RARRAY_CONST_PTR(array);
    char** block = malloc((size_t)n * sizeof(char*));
    for (long i = 0; i < n; ++i) {
        VALUE s = elements[i];
        const char* bytes = RSTRING_PTR(s);
        long length = RSTRING_LEN(s);
        const char* nul = memchr(bytes, '\0', (size_t)length);
        size_t kept = nul ? (size_t)(nul - bytes) : (size_t)length;
        char* copy = malloc(kept + 1);
        memcpy(copy, bytes, kept);
        copy[kept] = '\0';
        block[i] = copy;
    }
    double total = 0;
    for (long i = 0; i < n; ++i) total += (double)strlen(block[i]);
    for (long i = 0; i < n; ++i) free(block[i]);
    free(block);
    return rb_float_new(total);
}

__attribute__((visibility("default"))) void Init_nxbench_noop(void) {
    VALUE module = rb_define_module("NxBenchNoop");
    rb_define_module_function(module, "noop", noop, -1);
    rb_define_module_function(module, "sum_doubles", sumDoubles, 1);
    rb_define_module_function(module, "sum_ints", sumInts, 1);
    rb_define_module_function(module, "text_bytes", textBytes, 1);
}
