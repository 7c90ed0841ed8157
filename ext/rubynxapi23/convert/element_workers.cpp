#include "element_workers.h"

#include "call_in_progress.h"
#include "text_rules.h"

// Interned on first use, once per process: the text worker runs per element.
static ID toSId;
static ID toFId;

static ID methodId(ID* cache, const char* name, long length) {
    if (!*cache) *cache = rb_intern2(name, length);
    return *cache;
}

unsigned askAnswer(unsigned known) {
    bool yes;
    switch (known) {
        case integerToFAnswer:
            yes = rb_method_basic_definition_p(rb_cInteger, methodId(&toFId, "to_f", 4));
            break;
        case rationalToFAnswer:
            yes = rb_method_basic_definition_p(rb_cRational, methodId(&toFId, "to_f", 4));
            break;
        case stringToSAnswer:
            yes = rb_method_basic_definition_p(rb_cString, methodId(&toSId, "to_s", 4));
            break;
        default:
            yes = !RTEST(ruby_verbose);
            break;
    }
    keptAnswers |= known | (yes ? known << 1 : 0u);
    return keptAnswers;
}

bool runWithoutRuby(VALUE (*worker)(VALUE), void* record) {
    int tag = 0;
    rb_protect(worker, reinterpret_cast<VALUE>(record), &tag);
    if (RB_LIKELY(!tag)) return true;
    failForMemory();
    return false;
}

static double numberToDouble(VALUE value) {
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

VALUE textWorker(VALUE record) {
    TextRecord* r = reinterpret_cast<TextRecord*>(record);
    // rb_funcall reaches a private to_s too, as Kernel#to_s callers expect.
    VALUE text = rb_funcall(r->value, methodId(&toSId, "to_s", 4), 0);
    rb_string_value_ptr(&text);
    char* copy = copyText(RSTRING_PTR(text), static_cast<size_t>(RSTRING_LEN(text)));
    RB_GC_GUARD(text);
    if (!copy) rb_raise(rb_eNoMemError, "failed to allocate memory");
    *r->out = copy;
    return Qnil;
}
