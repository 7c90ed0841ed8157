/*
 * Turns Ruby values into C doubles, 32-bit integers and copied text. The three workers receive a
 * record's address cast to VALUE and may raise, so they must run under a protected call;
 * callWorkerWithoutRuby supplies one. The two copy functions handle values whose text needs no
 * method call, and report a failed allocation through failForMemory and their result instead of
 * raising.
 */
#include "convert/element_workers.h"

#include <stdio.h>

#include "call/gate.h"
#include "rules/text_rules.h"

// Interned on first use, once per process: the text worker runs per element.
static ID toSId;

bool callWorkerWithoutRuby(VALUE (*worker)(VALUE), void* record) {
    int tag = 0;
    rb_protect(worker, reinterpret_cast<VALUE>(record), &tag);
    if (RB_LIKELY(!tag)) return true;
    failForMemory();
    return false;
}

static double numberToDouble(VALUE value) {
    // nil is handled here because rb_num2dbl raises TypeError for it.
    return snapReserved(NIL_P(value) ? 0.0 : rb_num2dbl(value));
}

VALUE doubleWorker(VALUE record) {
    DoubleRecord* r = reinterpret_cast<DoubleRecord*>(record);
    *r->out = numberToDouble(r->value);
    return Qnil;
}

VALUE intWorker(VALUE record) {
    IntRecord* r = reinterpret_cast<IntRecord*>(record);
    *r->out = roundToInt32(numberToDouble(r->value));
    return Qnil;
}

bool copyPlainString(VALUE string, char** out) {
    char* copy = copyText(RSTRING_PTR(string), static_cast<size_t>(RSTRING_LEN(string)));
    if (!copy) {
        failForMemory();
        return false;
    }
    *out = copy;
    return true;
}

FastOutcome copyBuiltInText(VALUE value, char** out) {
    // The longest fixnum text, -4611686018427387904 on 64-bit, needs 20 characters plus the
    // terminator, so it fits.
    char digits[24];
    const char* bytes;
    size_t length;
    VALUE name = Qnil;
    if (RB_SYMBOL_P(value)) {
        if (!symbolToSIsBuiltIn()) return fastNeedsRuby;
        // The Symbol's own name: nothing is allocated.
        name = rb_sym2str(value);
        bytes = RSTRING_PTR(name);
        length = static_cast<size_t>(RSTRING_LEN(name));
    } else if (RB_FIXNUM_P(value)) {
        if (!integerToSIsBuiltIn()) return fastNeedsRuby;
        const int written = snprintf(digits, sizeof digits, "%ld", FIX2LONG(value));
        bytes = digits;
        length = static_cast<size_t>(written);
    } else {
        return fastNeedsRuby;
    }
    char* copy = copyText(bytes, length);
    // For a Symbol, bytes points into this String, which must stay reachable until the copy is
    // made.
    RB_GC_GUARD(name);
    if (!copy) {
        failForMemory();
        return fastFailed;
    }
    *out = copy;
    return fastDone;
}

VALUE textWorker(VALUE record) {
    TextRecord* r = reinterpret_cast<TextRecord*>(record);
    // rb_funcall reaches a private to_s too, as Kernel#to_s callers expect.
    if (!toSId) toSId = rb_intern2("to_s", 4);
    VALUE text = rb_funcall(r->value, toSId, 0);
    // If to_s returned a non-String, this replaces text with its to_str result or raises
    // TypeError, so the reads below get a String.
    rb_string_value_ptr(&text);
    char* copy = copyText(RSTRING_PTR(text), static_cast<size_t>(RSTRING_LEN(text)));
    RB_GC_GUARD(text);
    if (!copy) rb_raise(rb_eNoMemError, "failed to allocate memory");
    *r->out = copy;
    return Qnil;
}
