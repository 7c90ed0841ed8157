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

#if defined(__has_include)
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define HAVE_CALLGRIND 1
#endif
#endif
#include <dlfcn.h>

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

/*
 * Floors for rake bench:instructions: for each service of the count
 * engine (bench/engine/count_engine.c), the least C work that gives the
 * same result for the bench's values, with the service's signature and
 * called through a pointer in a loop of the count engine's shape. What a
 * row shows is then the service's own cost against the floor's. Two
 * tables: the direct reads, and one whose toDouble, toText and toTextArray
 * read through the interpreter under rb_protect, as a conversion that may
 * run Ruby code (a BigDecimal's to_f, a to_s) must.
 */
typedef struct {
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
    /* Not a service: toDoubleArray with every element read by the
     * interpreter under rb_protect, the floor of elements that need it. */
    int32_t (*toDoubleArrayProtected)(VALUE value, double** out, int32_t* count);
} Floors;

static int32_t floorToDouble(VALUE v, double* out) {
    *out = rb_num2dbl(v);
    return 1;
}

static int32_t floorToInt(VALUE v, int32_t* out) {
    *out = rounded(rb_num2dbl(v));
    return 1;
}

static int32_t floorToBool(VALUE v, int32_t* out) {
    *out = RTEST(v) ? 1 : 0;
    return 1;
}

static char* copyUpToNul(VALUE s) {
    const char* bytes = RSTRING_PTR(s);
    long length = RSTRING_LEN(s);
    const char* nul = memchr(bytes, '\0', (size_t)length);
    size_t kept = nul ? (size_t)(nul - bytes) : (size_t)length;
    char* copy = malloc(kept + 1);
    memcpy(copy, bytes, kept);
    copy[kept] = '\0';
    return copy;
}

static int32_t floorToText(VALUE v, char** out) {
    *out = copyUpToNul(v);
    return 1;
}

static void floorFreeText(char* text) {
    free(text);
}

static int32_t floorToTextArray(VALUE array, char*** out, int32_t* count) {
    long n = RARRAY_LEN(array);
    const VALUE* elements = RARRAY_CONST_PTR(array);
    char** block = malloc((size_t)n * sizeof(char*));
    for (long i = 0; i < n; ++i) block[i] = copyUpToNul(elements[i]);
    *out = block;
    *count = (int32_t)n;
    return 1;
}

static void floorFreeTextArray(char** items, int32_t count) {
    for (int32_t i = 0; i < count; ++i) free(items[i]);
    free(items);
}

static int32_t floorToDoubleArray(VALUE array, double** out, int32_t* count) {
    long n = RARRAY_LEN(array);
    const VALUE* elements = RARRAY_CONST_PTR(array);
    double* block = malloc((size_t)n * sizeof(double));
    for (long i = 0; i < n; ++i) block[i] = number(elements[i]);
    *out = block;
    *count = (int32_t)n;
    return 1;
}

static void floorFreeDoubleArray(double* items) {
    free(items);
}

static int32_t floorToIntArray(VALUE array, int32_t** out, int32_t* count) {
    long n = RARRAY_LEN(array);
    const VALUE* elements = RARRAY_CONST_PTR(array);
    int32_t* block = malloc((size_t)n * sizeof(int32_t));
    for (long i = 0; i < n; ++i) block[i] = rounded(number(elements[i]));
    *out = block;
    *count = (int32_t)n;
    return 1;
}

static void floorFreeIntArray(int32_t* items) {
    free(items);
}

static int32_t floorFromDouble(double value, VALUE* out) {
    *out = rb_float_new(value);
    return 1;
}

static int32_t floorFromInt(int32_t value, VALUE* out) {
    *out = INT2FIX(value);
    return 1;
}

static int32_t floorFromBool(int32_t value, VALUE* out) {
    *out = value ? Qtrue : Qfalse;
    return 1;
}

static int32_t floorFromText(const char* text, VALUE* out) {
    *out = rb_str_new_cstr(text);
    return 1;
}

static int32_t floorFromBytes(const char* data, int32_t length, VALUE* out) {
    *out = rb_str_new(data, length);
    return 1;
}

static int32_t floorFromDoubleArray(const double* values, int32_t count, VALUE* out) {
    VALUE floats[16];
    for (int32_t i = 0; i < count; ++i) floats[i] = rb_float_new(values[i]);
    *out = rb_ary_new_from_values(count, floats);
    return 1;
}

typedef struct {
    VALUE value;
    double* out;
} ElementRecord;

static VALUE elementWorker(VALUE arg) {
    ElementRecord* record = (ElementRecord*)arg;
    *record->out = rb_num2dbl(record->value);
    return Qnil;
}

static int32_t floorToDoubleArrayProtected(VALUE array, double** out, int32_t* count) {
    long n = RARRAY_LEN(array);
    double* block = malloc((size_t)n * sizeof(double));
    for (long i = 0; i < n; ++i) {
        ElementRecord record = {RARRAY_AREF(array, i), &block[i]};
        int state = 0;
        rb_protect(elementWorker, (VALUE)&record, &state);
        if (state) {
            free(block);
            return 0;
        }
    }
    *out = block;
    *count = (int32_t)n;
    return 1;
}

static int32_t floorToDoubleProtected(VALUE v, double* out) {
    double d = 0;
    ElementRecord record = {v, &d};
    int state = 0;
    rb_protect(elementWorker, (VALUE)&record, &state);
    if (state) {
        rb_set_errinfo(Qnil);
        return 0;
    }
    *out = d;
    return 1;
}

static ID idToS;

static VALUE toSWorker(VALUE v) {
    VALUE text = rb_funcall(v, idToS, 0);
    StringValue(text);
    return text;
}

/* The value's to_s, copied up to its NUL; null when to_s raised. */
static char* copyOfToS(VALUE v) {
    int state = 0;
    VALUE text = rb_protect(toSWorker, v, &state);
    if (state) {
        rb_set_errinfo(Qnil);
        return NULL;
    }
    char* copy = copyUpToNul(text);
    RB_GC_GUARD(text);
    return copy;
}

static int32_t floorToTextProtected(VALUE v, char** out) {
    char* copy = copyOfToS(v);
    if (!copy) return 0;
    *out = copy;
    return 1;
}

/* Each element fetched afresh and within the Array's current length: a
 * to_s may change the Array. */
static int32_t floorToTextArrayProtected(VALUE array, char*** out, int32_t* count) {
    long n = RARRAY_LEN(array);
    char** block = malloc((size_t)n * sizeof(char*));
    for (long i = 0; i < n; ++i) {
        char* copy = copyOfToS(i < RARRAY_LEN(array) ? RARRAY_AREF(array, i) : Qnil);
        if (!copy) {
            floorFreeTextArray(block, (int32_t)i);
            return 0;
        }
        block[i] = copy;
    }
    *out = block;
    *count = (int32_t)n;
    return 1;
}

/* volatile: the loop calls through pointers, as the engine does. */
static const Floors* volatile floors = &(const Floors){
    floorToDouble,       floorToInt,       floorToBool,          floorToText,
    floorFreeText,       floorToTextArray, floorFreeTextArray,   floorToDoubleArray,
    floorFreeDoubleArray, floorToIntArray, floorFreeIntArray,    floorFromDouble,
    floorFromInt,        floorFromBool,    floorFromText,        floorFromBytes,
    floorFromDoubleArray, floorToDoubleArrayProtected};
static const Floors* volatile protectedFloors = &(const Floors){
    floorToDoubleProtected, floorToInt,         floorToBool,          floorToTextProtected,
    floorFreeText,          floorToTextArrayProtected, floorFreeTextArray, floorToDoubleArray,
    floorFreeDoubleArray,   floorToIntArray,    floorFreeIntArray,    floorFromDouble,
    floorFromInt,           floorFromBool,      floorFromText,        floorFromBytes,
    floorFromDoubleArray,   floorToDoubleArrayProtected};

static const double series[10] = {0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5};
static volatile double sink;

/* The count engine's loop over a table of floors; op 14 is toDoubleArray
 * through the protected floor. Inlined into each caller, so that each
 * loop is compiled for its own table. */
static inline __attribute__((always_inline)) VALUE loopOver(const Floors* s, VALUE opValue, VALUE nValue, VALUE v) {
    const int op = NUM2INT(opValue);
    const int32_t n = NUM2INT(nValue);
    VALUE made = Qnil;
    VALUE* result = &made;
    int32_t ok = 1;
    for (int32_t i = 0; i < n; ++i) {
        switch (op) {
            case 1: {
                double d = 0;
                ok &= s->toDouble(v, &d);
                sink = d;
                break;
            }
            case 2: {
                int32_t k = 0;
                ok &= s->toInt(v, &k);
                sink = k;
                break;
            }
            case 3: {
                int32_t k = 0;
                ok &= s->toBool(v, &k);
                sink = k;
                break;
            }
            case 4: {
                char* t = NULL;
                ok &= s->toText(v, &t);
                sink = (double)t[0];
                s->freeText(t);
                break;
            }
            case 5:
            case 14: {
                double* items = NULL;
                int32_t count = 0;
                ok &= (op == 5 ? s->toDoubleArray : s->toDoubleArrayProtected)(v, &items, &count);
                sink = count ? items[count - 1] : 0.0;
                s->freeDoubleArray(items);
                break;
            }
            case 6: {
                int32_t* items = NULL;
                int32_t count = 0;
                ok &= s->toIntArray(v, &items, &count);
                sink = count ? items[count - 1] : 0;
                s->freeIntArray(items);
                break;
            }
            case 7: {
                char** items = NULL;
                int32_t count = 0;
                ok &= s->toTextArray(v, &items, &count);
                sink = count ? (double)items[count - 1][0] : 0.0;
                s->freeTextArray(items, count);
                break;
            }
            case 8:
                ok &= s->fromDouble(0.5, result);
                break;
            case 9:
                ok &= s->fromInt(7, result);
                break;
            case 10:
                ok &= s->fromBool(1, result);
                break;
            case 11:
                ok &= s->fromText("title", result);
                break;
            case 12:
                ok &= s->fromBytes("title", 5, result);
                break;
            case 13:
                ok &= s->fromDoubleArray(series, 10, result);
                break;
            default:
                rb_raise(rb_eArgError, "unknown floor %d", op);
        }
    }
    if (!ok) rb_raise(rb_eRuntimeError, "a floor failed");
    return made;
}

/* NxBenchNoop.floor(op, n, value): the loop over the direct reads. */
static VALUE floorLoop(VALUE self, VALUE opValue, VALUE nValue, VALUE v) {
    (void)self;
    return loopOver(floors, opValue, nValue, v);
}

/* NxBenchNoop.protected_floor(op, n, value): the loop over the protected
 * table. */
static VALUE protectedFloorLoop(VALUE self, VALUE opValue, VALUE nValue, VALUE v) {
    (void)self;
    return loopOver(protectedFloors, opValue, nValue, v);
}

/* The call rows' floor: a C method of arity -1 handing its arguments to
 * the engine's entry through a pointer, with what callMethod gives it. The
 * table is the protected one, so that a chart's title is read by its to_s
 * and its series of Floats directly, as ours are read. */
typedef int32_t (*Entry)(const void* table, int32_t argc, VALUE* argv, VALUE* result, char* message);
static Entry entry;

static VALUE loadEntry(VALUE self, VALUE path) {
    (void)self;
    void* library = dlopen(StringValueCStr(path), RTLD_NOW | RTLD_LOCAL);
    if (!library) rb_raise(rb_eLoadError, "%s", dlerror());
    entry = (Entry)dlsym(library, "runMethod");
    if (!entry) rb_raise(rb_eLoadError, "no runMethod in %s", RSTRING_PTR(path));
    return Qnil;
}

static VALUE callEntry(int argc, VALUE* argv, VALUE self) {
    (void)self;
    VALUE result = Qnil;
    char message[1024];
    message[0] = '\0';
    if (!entry(protectedFloors, (int32_t)argc, argv, &result, message)) rb_raise(rb_eTypeError, "%s", message);
    return result;
}

/* Callgrind's counters, for a process run under it; elsewhere they do
 * nothing. The counts of what runs between zero and dump are written to
 * a file of their own, named by the label. */
static VALUE countZero(VALUE self) {
    (void)self;
#ifdef HAVE_CALLGRIND
    CALLGRIND_ZERO_STATS;
#endif
    return Qnil;
}

static VALUE countDump(VALUE self, VALUE label) {
    (void)self;
#ifdef HAVE_CALLGRIND
    CALLGRIND_DUMP_STATS_AT(StringValueCStr(label));
#else
    (void)label;
#endif
    return Qnil;
}

static VALUE countable(VALUE self) {
    (void)self;
#ifdef HAVE_CALLGRIND
    return RUNNING_ON_VALGRIND ? Qtrue : Qfalse;
#else
    return Qfalse;
#endif
}

__attribute__((visibility("default"))) void Init_nxbench_noop(void) {
    idToS = rb_intern("to_s");
    VALUE module = rb_define_module("NxBenchNoop");
    rb_define_module_function(module, "noop", noop, -1);
    rb_define_module_function(module, "sum_doubles", sumDoubles, 1);
    rb_define_module_function(module, "sum_ints", sumInts, 1);
    rb_define_module_function(module, "text_bytes", textBytes, 1);
    rb_define_module_function(module, "floor", floorLoop, 3);
    rb_define_module_function(module, "protected_floor", protectedFloorLoop, 3);
    rb_define_module_function(module, "load_entry", loadEntry, 1);
    rb_define_module_function(module, "call_entry", callEntry, -1);
    rb_define_module_function(module, "count_zero", countZero, 0);
    rb_define_module_function(module, "count_dump", countDump, 1);
    rb_define_module_function(module, "countable?", countable, 0);
}
