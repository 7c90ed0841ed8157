#include <stdlib.h>

#include "call/deferral.h"
#include "call/gate.h"
#include "convert/element_workers.h"
#include "convert/services.h"
#include "rules/text_rules.h"

// Each service tries its fast form inline and leaves everything else to a
// function of its own: the worker's record then lives in that frame only,
// and the fast form pays for no stack it does not use.

__attribute__((noinline)) static int32_t toDoubleSlowly(VALUE value, double* out) {
    if (fastDouble(value, RB_FIXNUM_P(value) && integerToFIsBuiltIn(), out)) return 1;
    DoubleRecord record = {value, out};
    // Without Ruby code there is no interrupt to defer.
    if (readsWithoutRuby(value)) return callWorkerWithoutRuby(doubleWorker, &record);
    return callWorkerDeferred(doubleWorker, &record);
}

// Out of line, so that toDouble's other paths need no frame of their own.
__attribute__((noinline)) static int32_t readFloat(VALUE value, double* out) {
    *out = snapReserved(rb_float_value(value));
    return 1;
}

int32_t toDouble(VALUE value, double* out) {
    if (callStopped()) return 0;
    // Integer#to_f is asked about only where it matters.
    if (RB_LIKELY(RB_FIXNUM_P(value)) && integerToFIsBuiltIn()) {
        *out = static_cast<double>(FIX2LONG(value));
        return 1;
    }
    // A Float is read as it is, whatever is redefined: no method is asked.
    if (RB_FLOAT_TYPE_P(value)) return readFloat(value, out);
    return toDoubleSlowly(value, out);
}

__attribute__((noinline)) static int32_t toIntSlowly(VALUE value, int32_t* out) {
    if (fastInt(value, RB_FIXNUM_P(value) && integerToFIsBuiltIn(), out)) return 1;
    IntRecord record = {value, out};
    if (readsWithoutRuby(value)) return callWorkerWithoutRuby(intWorker, &record);
    return callWorkerDeferred(intWorker, &record);
}

int32_t toInt(VALUE value, int32_t* out) {
    if (callStopped()) return 0;
    if (RB_LIKELY(RB_FIXNUM_P(value)) && integerToFIsBuiltIn()) {
        *out = roundToInt32(static_cast<double>(FIX2LONG(value)));
        return 1;
    }
    return toIntSlowly(value, out);
}

int32_t toBool(VALUE value, int32_t* out) {
    *out = RTEST(value) ? 1 : 0;
    return 1;
}

__attribute__((noinline)) static int32_t toTextSlowly(VALUE value, char** out) {
    TextRecord record = {value, out};
    return callWorkerDeferred(textWorker, &record);
}

int32_t toText(VALUE value, char** out) {
    if (callStopped()) return 0;
    // String#to_s is asked about only where it matters.
    if (RB_TYPE_P(value, T_STRING) && isPlainString(value, stringToSIsBuiltIn())) {
        return copyPlainString(value, out);
    }
    if (RB_SYMBOL_P(value) || RB_FIXNUM_P(value)) {
        const FastOutcome outcome = copyBuiltInText(value, out);
        if (outcome != fastNeedsRuby) return outcome == fastDone;
    }
    return toTextSlowly(value, out);
}

void freeText(char* text) {
    if (isReleasableText(text)) free(text);
}
