/*
 * A stand-in for the product's engine, written from the binary contract
 * alone: it declares the service table itself and links no Ruby, so a slot
 * or signature that the extension gets wrong shows up as a wrong result.
 * A Ruby value is an opaque machine word here, as it is to the real engine.
 *
 * The first argument names the operation. Results that tests compare bit
 * for bit come back as packed bytes through fromBytes.
 */
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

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

enum { messageSize = 1024 };

/* Sentinels show whether a service wrote an output it should have left. */
#define SENTINEL_POINTER ((void*)(uintptr_t)0x5EA1)
static const int32_t sentinelCount = -7;
static const int32_t sentinelInt = 0x5A5A5A5A;
static const uint64_t sentinelDoubleBits = 0x7FF4DEADBEEF0001ull;

typedef struct {
    char bytes[4096];
    size_t length;
    char* heap;   /* used instead of bytes once they no longer fit */
    size_t capacity;
} Packet;

static void put(Packet* p, const void* data, size_t n) {
    if (!p->heap && p->length + n <= sizeof p->bytes) {
        memcpy(p->bytes + p->length, data, n);
    } else {
        if (!p->heap) {
            p->capacity = 2 * (p->length + n);
            p->heap = malloc(p->capacity);
            memcpy(p->heap, p->bytes, p->length);
        } else if (p->length + n > p->capacity) {
            p->capacity = 2 * (p->length + n);
            p->heap = realloc(p->heap, p->capacity);
        }
        memcpy(p->heap + p->length, data, n);
    }
    p->length += n;
}

static void putInt(Packet* p, int32_t v) { put(p, &v, sizeof v); }

static int32_t finish(const Services* s, Packet* p, Value* result) {
    s->fromBytes(p->heap ? p->heap : p->bytes, (int32_t)p->length, result);
    free(p->heap);
    return 1;
}

static int32_t fail(char* message, const char* text) {
    strncpy(message, text, messageSize - 1);
    message[messageSize - 1] = '\0';
    return 0;
}

static int32_t outState(const void* out) {
    if (out == NULL) return 0;
    if (out == SENTINEL_POINTER) return 1;
    return 2;
}

/* rc, count, state of the block pointer, then the elements when there are any. */
static int32_t readDoubles(const Services* s, Value v, Value* result) {
    double* items = SENTINEL_POINTER;
    int32_t count = sentinelCount;
    int32_t rc = s->toDoubleArray(v, &items, &count);
    Packet p = {.length = 0};
    putInt(&p, rc);
    putInt(&p, count);
    putInt(&p, outState(items));
    if (rc && items) put(&p, items, (size_t)count * sizeof(double));
    /* Released whatever the outcome, as a careless engine would. */
    if (items != SENTINEL_POINTER) s->freeDoubleArray(items);
    return finish(s, &p, result);
}

static int32_t readInts(const Services* s, Value v, Value* result) {
    int32_t* items = SENTINEL_POINTER;
    int32_t count = sentinelCount;
    int32_t rc = s->toIntArray(v, &items, &count);
    Packet p = {.length = 0};
    putInt(&p, rc);
    putInt(&p, count);
    putInt(&p, outState(items));
    if (rc && items) put(&p, items, (size_t)count * sizeof(int32_t));
    if (items != SENTINEL_POINTER) s->freeIntArray(items);
    return finish(s, &p, result);
}

/* Each text as its address, then its bytes and NUL. */
static void putText(Packet* p, const char* t) {
    uint64_t address = (uint64_t)(uintptr_t)t;
    put(p, &address, sizeof address);
    if (t) put(p, t, strlen(t) + 1);
}

static int32_t readTexts(const Services* s, Value v, Value* result) {
    char** items = SENTINEL_POINTER;
    int32_t count = sentinelCount;
    int32_t rc = s->toTextArray(v, &items, &count);
    Packet p = {.length = 0};
    putInt(&p, rc);
    putInt(&p, count);
    putInt(&p, outState(items));
    if (rc && items) {
        for (int32_t i = 0; i < count; ++i) putText(&p, items[i]);
    }
    if (items != SENTINEL_POINTER) s->freeTextArray(items, count);
    return finish(s, &p, result);
}

static int32_t readScalars(const Services* s, const char* op, Value v, Value* result) {
    Packet p = {.length = 0};
    if (strcmp(op, "toDouble") == 0) {
        double d;
        memcpy(&d, &sentinelDoubleBits, sizeof d);
        putInt(&p, s->toDouble(v, &d));
        put(&p, &d, sizeof d);
    } else if (strcmp(op, "toInt") == 0 || strcmp(op, "toBool") == 0) {
        int32_t i = sentinelInt;
        putInt(&p, op[2] == 'I' ? s->toInt(v, &i) : s->toBool(v, &i));
        putInt(&p, i);
    } else {
        char* t = SENTINEL_POINTER;
        int32_t rc = s->toText(v, &t);
        putInt(&p, rc);
        putInt(&p, outState(t));
        if (rc) {
            putText(&p, t);
            s->freeText(t);
        }
    }
    return finish(s, &p, result);
}

/* One toText per argument after the operation: rc of each, so tests see
 * which ran. */
/* Texts a failed toText wrote all the same: nobody frees them. */
static int32_t writtenOnFailure;

static int32_t readArgumentTexts(const Services* s, int32_t argc, Value* argv, Value* result) {
    Packet p = {.length = 0};
    for (int32_t i = 1; i < argc; ++i) {
        char* t = NULL;
        int32_t rc = s->toText(argv[i], &t);
        putInt(&p, rc);
        if (rc) {
            s->freeText(t);
        } else if (t) {
            ++writtenOnFailure;
        }
    }
    return finish(s, &p, result);
}

/* What a real engine's engine-wide state would suffer from: a second
 * thread entering while one is inside, or a call leaving while one that
 * entered after it is still inside (fibers of one thread interleaving).
 * Nested entry that leaves in order is allowed. Ruby threads are native
 * threads, so pthread_self tells them apart. */
static int guardDepth;
static pthread_t guardOwner;
static int32_t overlaps;
static int32_t entries;
static int guardStack[256];
static int guardTop;
static int guardSerial;

static void leaveGuard(int me) {
    if (guardTop > 0 && guardStack[guardTop - 1] == me) {
        --guardTop;
        return;
    }
    ++overlaps;
    for (int i = 0; i < guardTop; ++i) {
        if (guardStack[i] != me) continue;
        for (int j = i; j + 1 < guardTop; ++j) guardStack[j] = guardStack[j + 1];
        --guardTop;
        return;
    }
}

static int32_t guarded(const Services* s, int32_t argc, Value* argv, Value* result) {
    pthread_t self = pthread_self();
    if (guardDepth > 0 && !pthread_equal(guardOwner, self)) ++overlaps;
    int savedDepth = guardDepth;
    pthread_t savedOwner = guardOwner;
    int me = ++guardSerial;
    if (guardTop < 256) guardStack[guardTop++] = me;
    guardDepth = savedDepth + 1;
    guardOwner = self;
    /* Their to_s may run other threads and fibers. */
    int32_t ok = readArgumentTexts(s, argc, argv, result);
    guardDepth = savedDepth;
    guardOwner = savedOwner;
    leaveGuard(me);
    return ok;
}

/* Provided by the failing-malloc library when a test preloads it. */
extern void failMallocAfter(int n) __attribute__((weak));

static const double fixedDoubles[] = {1.0, 2.5, 1.7e308};

__attribute__((visibility("default"))) int32_t runMethod(const Services* s, int32_t argc, Value* argv,
                                                         Value* result, char* message) {
    ++entries;
    if (argc < 1) return fail(message, "no operation given");
    char* op = NULL;
    if (!s->toText(argv[0], &op)) return fail(message, "the operation is not a text");
    char name[64];
    strncpy(name, op, sizeof name - 1);
    name[sizeof name - 1] = '\0';
    s->freeText(op);
    Value arg = argc > 1 ? argv[1] : 0;

    if (strcmp(name, "count") == 0) return s->fromInt(argc, result);
    if (strcmp(name, "guarded") == 0) return guarded(s, argc, argv, result);
    if (strcmp(name, "overlaps") == 0) return s->fromInt(overlaps, result);
    if (strcmp(name, "writtenOnFailure") == 0) return s->fromInt(writtenOnFailure, result);
    /* A signal that arrives while the engine runs, before it reads its
     * arguments: the interpreter holds it until Ruby code can run. */
    if (strcmp(name, "signalThenTexts") == 0) {
        raise(SIGUSR2);
        return readArgumentTexts(s, argc, argv, result);
    }
    if (strcmp(name, "entries") == 0) return s->fromInt(entries, result);
    /* holdAfterTexts ms texts...: reads the texts, then works for ms
     * milliseconds holding the interpreter, as a long chart would: whatever
     * is raised meanwhile (a Timeout, a kill, Ctrl-C) waits for the engine
     * to return. */
    if (strcmp(name, "holdAfterTexts") == 0) {
        int32_t ms = 0;
        if (!s->toInt(arg, &ms)) return fail(message, "holdAfterTexts: not a count of milliseconds");
        int32_t ok = readArgumentTexts(s, argc - 1, argv + 1, result);
        struct timespec start, now;
        clock_gettime(CLOCK_MONOTONIC, &start);
        do {
            clock_gettime(CLOCK_MONOTONIC, &now);
        } while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < ms);
        return ok;
    }
    if (strcmp(name, "echo") == 0) {
        *result = arg;
        return 1;
    }
    if (strcmp(name, "nothing") == 0) return 1;
    if (strcmp(name, "fail") == 0) {
        char* text = NULL;
        if (!s->toText(arg, &text)) return fail(message, "fail: unreadable message");
        fail(message, text);
        s->freeText(text);
        return 0;
    }
    if (strcmp(name, "failSilently") == 0) return 0;
    if (strcmp(name, "fillMessage") == 0) {
        memset(message, 'x', messageSize);
        return 0;
    }
    if (strcmp(name, "storeThenFail") == 0) {
        s->fromInt(42, result);
        return fail(message, "stored, then failed");
    }
    if (strncmp(name, "failingAlloc:", 13) == 0) {
        /* failingAlloc:<op> [n]: the op runs with malloc failing after n allocations. */
        int32_t n = 0;
        if (!failMallocAfter) return fail(message, "the failing malloc is not preloaded");
        if (argc > 2 && !s->toInt(argv[2], &n)) return fail(message, "not a count");
        memmove(name, name + 13, strlen(name + 13) + 1);
        failMallocAfter(n);
    }
    if (strcmp(name, "toDouble") == 0 || strcmp(name, "toInt") == 0 || strcmp(name, "toBool") == 0 ||
        strcmp(name, "toText") == 0) {
        return readScalars(s, name, arg, result);
    }
    if (strcmp(name, "toDoubleArray") == 0) return readDoubles(s, arg, result);
    if (strcmp(name, "toIntArray") == 0) return readInts(s, arg, result);
    if (strcmp(name, "toTextArray") == 0) return readTexts(s, arg, result);
    if (strcmp(name, "toTexts") == 0) return readArgumentTexts(s, argc, argv, result);
    if (strcmp(name, "fromInt") == 0 || strcmp(name, "fromBool") == 0) {
        int32_t i;
        if (!s->toInt(arg, &i)) return fail(message, "not an integer");
        return name[4] == 'I' ? s->fromInt(i, result) : s->fromBool(i, result);
    }
    if (strcmp(name, "fromDoubleBits") == 0) {
        /* [low, high] 32-bit halves of the bit pattern, so no snapping applies. */
        int32_t* halves = NULL;
        int32_t count = 0;
        if (!s->toIntArray(arg, &halves, &count) || count != 2) return fail(message, "need two halves");
        uint64_t bits = (uint64_t)(uint32_t)halves[0] | ((uint64_t)(uint32_t)halves[1] << 32);
        s->freeIntArray(halves);
        double d;
        memcpy(&d, &bits, sizeof d);
        return s->fromDouble(d, result);
    }
    if (strcmp(name, "fromText") == 0) {
        char* text = NULL;
        if (!s->toText(arg, &text)) return fail(message, "not a text");
        s->fromText(text, result);
        s->freeText(text);
        return 1;
    }
    if (strcmp(name, "fromTextNull") == 0) return s->fromText(NULL, result);
    if (strcmp(name, "bytesAfterTexts") == 0) {
        /* Argument 1 is a length, the rest are read as texts; the String is
         * built whatever those reads gave. */
        int32_t length;
        if (!s->toInt(arg, &length)) return fail(message, "not a length");
        for (int32_t i = 2; i < argc; ++i) {
            char* t = NULL;
            if (s->toText(argv[i], &t)) s->freeText(t);
        }
        return s->fromBytes("ab\0de", length, result);
    }
    if (strcmp(name, "fromBytes") == 0) {
        int32_t length;
        if (!s->toInt(arg, &length)) return fail(message, "not a length");
        return s->fromBytes("ab\0de", length, result);
    }
    if (strcmp(name, "fromDoubleArray") == 0) {
        double* items = NULL;
        int32_t count = 0;
        if (!s->toDoubleArray(arg, &items, &count)) return fail(message, "not an array of numbers");
        s->fromDoubleArray(items, count, result);
        s->freeDoubleArray(items);
        return 1;
    }
    if (strcmp(name, "fromFixedDoubles") == 0) {
        int32_t count;
        if (!s->toInt(arg, &count)) return fail(message, "not a count");
        return s->fromDoubleArray(fixedDoubles, count, result);
    }
    if (strcmp(name, "releaseShared") == 0) {
        /* Everything the release services promise to tolerate: argument 1
         * should give the shared empty text, argument 2 an array of texts. */
        char* empty = NULL;
        s->toText(arg, &empty);
        s->freeText(empty);
        s->freeText(empty);
        s->freeText(NULL);
        s->freeTextArray(NULL, 3);
        s->freeDoubleArray(NULL);
        s->freeIntArray(NULL);
        char** texts = NULL;
        int32_t count = 0;
        s->toTextArray(argc > 2 ? argv[2] : arg, &texts, &count);
        s->freeTextArray(texts, count);
        return s->fromInt(1, result);
    }
    if (strcmp(name, "example") == 0) {
        /* The typical call: a number, a title and a series. */
        int32_t number;
        char* title = NULL;
        double* series = NULL;
        int32_t count = 0;
        if (argc != 4) return fail(message, "example takes a number, a title and a series");
        if (!s->toInt(argv[1], &number)) return fail(message, "argument 1 is not a number");
        if (!s->toText(argv[2], &title)) return fail(message, "argument 2 is not a text");
        if (!s->toDoubleArray(argv[3], &series, &count)) {
            s->freeText(title);
            return fail(message, "argument 3 is not an array of numbers");
        }
        char text[512];
        int n = snprintf(text, sizeof text, "%d|%s|", number, title);
        for (int32_t i = 0; i < count && n < (int)sizeof text; ++i) {
            n += snprintf(text + n, sizeof text - (size_t)n, i ? ",%g" : "%g", series[i]);
        }
        s->freeText(title);
        s->freeDoubleArray(series);
        return s->fromText(text, result);
    }
    return fail(message, "unknown operation");
}
