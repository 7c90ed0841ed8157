#include <stdlib.h>

#include "call/deferral.h"
#include "call/gate.h"
#include "convert/element_workers.h"
#include "convert/services.h"

// The transient-heap interpreters (2.6 to 3.2) name the pointer that needs
// no copying out; it stays valid while no collection runs, and none can
// where no Ruby object is allocated.
#ifdef RARRAY_CONST_PTR_TRANSIENT
#define elementsOf(array) RARRAY_CONST_PTR_TRANSIENT(array)
#else
#define elementsOf(array) RARRAY_CONST_PTR(array)
#endif

namespace {

// How each reader converts one element: fast() without Ruby code, or slow()
// through the protected worker. Nothing here may have a destructor: a Ruby
// exception never crosses these frames, but a longjmp out of the engine might.
struct DoubleElements {
    typedef double Item;
    static bool builtIn() { return integerToFIsBuiltIn(); }
    static FastOutcome fast(VALUE element, bool builtIn, double* slot) {
        return fastDouble(element, builtIn, slot) ? fastDone : fastNeedsRuby;
    }
    static bool readsWithoutRuby(VALUE element) { return ::readsWithoutRuby(element); }
    static bool withoutRuby(VALUE element, double* slot) {
        DoubleRecord record = {element, slot};
        return callWorkerWithoutRuby(doubleWorker, &record);
    }
    static bool slow(VALUE element, double* slot) {
        DoubleRecord record = {element, slot};
        return callWorker(doubleWorker, &record);
    }
    static void release(double*, long) {}
};

struct IntElements {
    typedef int32_t Item;
    static bool builtIn() { return integerToFIsBuiltIn(); }
    static FastOutcome fast(VALUE element, bool builtIn, int32_t* slot) {
        return fastInt(element, builtIn, slot) ? fastDone : fastNeedsRuby;
    }
    static bool readsWithoutRuby(VALUE element) { return ::readsWithoutRuby(element); }
    static bool withoutRuby(VALUE element, int32_t* slot) {
        IntRecord record = {element, slot};
        return callWorkerWithoutRuby(intWorker, &record);
    }
    static bool slow(VALUE element, int32_t* slot) {
        IntRecord record = {element, slot};
        return callWorker(intWorker, &record);
    }
    static void release(int32_t*, long) {}
};

struct TextElements {
    typedef char* Item;
    static bool builtIn() { return stringToSIsBuiltIn(); }
    static FastOutcome fast(VALUE element, bool builtIn, char** slot) {
        if (!isPlainString(element, builtIn)) return copyBuiltInText(element, slot);
        return copyPlainString(element, slot) ? fastDone : fastFailed;
    }
    // Every other to_s is a method call, which a TracePoint can follow with
    // Ruby code.
    static bool readsWithoutRuby(VALUE) { return false; }
    static bool withoutRuby(VALUE, char**) { return false; }
    static bool slow(VALUE element, char** slot) {
        TextRecord record = {element, slot};
        return callWorker(textWorker, &record);
    }
    static void release(char** items, long n) {
        for (long i = 0; i < n; ++i) freeText(items[i]);
    }
};

template <typename Elements>
struct ArrayRead {
    VALUE array;
    typename Elements::Item* block;
    long n;
    long next;  // slots before it are filled
    bool failed;
    bool deferring;
    // An interrupt came while deferring: the caller's own masks decide
    // whether it stops the read, once the deferral has ended.
    bool interrupted;
};

}  // namespace

// Fills slots from r->next on. Runs of fast elements go through the
// Array's own storage in one tight loop: no Ruby code runs there, so the
// Array cannot change under it. The first element that needs Ruby code
// starts the deferral of interrupts, inside which the rest is read; after
// every such element the length and the storage are fetched afresh, and
// the built-in methods asked again if it ran Ruby code, since that code
// may have changed any of them.
template <typename Elements>
static VALUE convertElements(VALUE arg) {
    ArrayRead<Elements>* r = reinterpret_cast<ArrayRead<Elements>*>(arg);
    while (r->next < r->n) {
        const long length = RARRAY_LEN(r->array);
        const long stop = length < r->n ? length : r->n;
        const VALUE* elements = elementsOf(r->array);
        typename Elements::Item* block = r->block;
        const bool builtIn = Elements::builtIn();
        long i = r->next;
        FastOutcome outcome = fastNeedsRuby;
        while (i < stop && (outcome = Elements::fast(elements[i], builtIn, &block[i])) == fastDone) ++i;
        r->next = i;
        if (i == r->n) break;
        if (outcome == fastFailed && i < stop) {
            r->failed = true;
            break;
        }
        // A position past the current end (the Array shrank) reads as nil.
        VALUE element = i < stop ? elements[i] : Qnil;
        if (i >= stop) {
            outcome = Elements::fast(element, builtIn, &block[i]);
            if (outcome == fastFailed) {
                r->failed = true;
                break;
            }
            if (outcome == fastDone) {
                r->next = i + 1;
                continue;
            }
        }
        // Elements the interpreter reads in C alone change nothing that is
        // kept and let no interrupt in, so they need no deferral either: a
        // run of them is read here, with the storage fetched afresh after
        // each, as a collection may move it. The Array keeps its length: no
        // Ruby code runs.
        if (Elements::readsWithoutRuby(element)) {
            do {
                if (!Elements::withoutRuby(element, &block[i])) {
                    r->next = i;
                    r->failed = true;
                    return Qnil;
                }
                ++i;
            } while (i < stop && Elements::readsWithoutRuby(element = elementsOf(r->array)[i]));
            r->next = i;
            continue;
        }
        if (!r->deferring) {
            r->deferring = true;
            // Ending the deferral delivers the interrupt unless the caller
            // holds it back too; then the read goes on where it stopped.
            do {
                r->interrupted = false;
                if (!deferInterrupts(convertElements<Elements>, r) || (r->interrupted && callStopped())) r->failed = true;
            } while (r->interrupted && !r->failed);
            break;
        }
        if (!Elements::slow(element, &block[i])) {
            r->failed = true;
            break;
        }
        r->next = i + 1;
        // Only Ruby code lets an interrupt in. The rest is not worth
        // converting for a call that is to be interrupted; whether it is
        // to be, the caller's masks say once this deferral ends.
        if (interruptArrived()) {
            r->interrupted = true;
            break;
        }
    }
    return Qnil;
}

template <typename Elements>
static int32_t readArray(VALUE value, typename Elements::Item** out, int32_t* count) {
    typedef typename Elements::Item Item;
    if (callStopped()) return 0;
    if (NIL_P(value)) {
        *count = 0;
        *out = nullptr;
        return 1;
    }
    // No to_a/to_ary: reading must not run Ruby code the caller did not ask for.
    if (!RB_TYPE_P(value, T_ARRAY)) return 0;
    const long n = RARRAY_LEN(value);
    if (n > INT32_MAX) return 0;
    Item* block = static_cast<Item*>(malloc(static_cast<size_t>(n) * sizeof(Item)));
    if (!block && n > 0) {
        failForMemory();
        return 0;
    }
    *count = static_cast<int32_t>(n);
    *out = block;
    ArrayRead<Elements> r = {value, block, n, 0, false, false, false};
    convertElements<Elements>(reinterpret_cast<VALUE>(&r));
    RB_GC_GUARD(value);
    if (!r.failed) return 1;
    Elements::release(block, r.next);
    free(block);
    // Nothing dangling: an engine that releases after a failure releases
    // nothing.
    *out = nullptr;
    *count = 0;
    return 0;
}

int32_t toDoubleArray(VALUE value, double** out, int32_t* count) {
    return readArray<DoubleElements>(value, out, count);
}

int32_t toIntArray(VALUE value, int32_t** out, int32_t* count) {
    return readArray<IntElements>(value, out, count);
}

int32_t toTextArray(VALUE value, char*** out, int32_t* count) {
    return readArray<TextElements>(value, out, count);
}

void freeTextArray(char** items, int32_t count) {
    if (!items) return;
    TextElements::release(items, count);
    free(items);
}

void freeDoubleArray(double* items) {
    free(items);
}

void freeIntArray(int32_t* items) {
    free(items);
}
