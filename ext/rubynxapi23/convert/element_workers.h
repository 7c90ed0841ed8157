// The per-value conversions shared by the scalar and the array services.
// Each has a fast form for values whose conversion runs no Ruby code and
// cannot raise, and a protected worker for everything else; both give the
// same bits for the same value.
#ifndef RUBYNXAPI23_ELEMENT_WORKERS_H
#define RUBYNXAPI23_ELEMENT_WORKERS_H

#include <stdint.h>

#include <ruby.h>

#include "call/kept_answers.h"
#include "rules/numeric_rules.h"

// Worker records: the value and where the result goes. A worker writes the
// output as its very last step, so a raise leaves it untouched.
struct DoubleRecord {
    VALUE value;
    double* out;
};
struct IntRecord {
    VALUE value;
    int32_t* out;
};
struct TextRecord {
    VALUE value;
    char** out;
};

VALUE doubleWorker(VALUE record);
VALUE intWorker(VALUE record);
VALUE textWorker(VALUE record);

// Text conversion honours a redefined String#to_s, and the interpreter's
// numeric read may honour a redefined Integer#to_f or Rational#to_f (3.1's
// does not; which others do is theirs to decide): the fast forms apply only
// while the built-in methods are in place (kept answers), so that both
// paths agree.

// True when the protected numeric worker reads value without running any
// Ruby code: the interpreter's own C reads a Bignum or a Rational while its
// to_f is the built-in. Not while $VERBOSE is true: a Bignum out of the
// Float range then warns, through Warning.warn, which Ruby code may define.
inline bool readsWithoutRuby(VALUE value) {
    if (RB_SPECIAL_CONST_P(value)) return false;
    const int type = RB_BUILTIN_TYPE(value);
    unsigned toF;
    if (type == RUBY_T_BIGNUM) {
        toF = integerToFAnswer;
    } else if (type == RUBY_T_RATIONAL) {
        toF = rationalToFAnswer;
    } else {
        return false;
    }
    if (RB_LIKELY(keptYes(quietAnswer | toF))) return true;
    return keptAnswer(quietAnswer) && keptAnswer(toF);
}

// Runs a numeric worker for a value that readsWithoutRuby: under rb_protect
// alone, as nothing else can happen meanwhile. No other thread can come in
// (the engine's owner needs no naming), $! changes only if the worker
// raises, and the only raise possible is a failed allocation, which is
// reported as any other. Returns true when the worker completed.
bool callWorkerWithoutRuby(VALUE (*worker)(VALUE), void* record);

// What a fast form made of one element of an Array.
enum FastOutcome { fastDone, fastNeedsRuby, fastFailed };

// True when value was converted here; false means "use the worker".
inline bool fastDouble(VALUE value, bool integerToFBuiltIn, double* out) {
    if (RB_FLOAT_TYPE_P(value)) {
        *out = snapReserved(rb_float_value(value));
        return true;
    }
    if (RB_FIXNUM_P(value) && integerToFBuiltIn) {
        *out = static_cast<double>(FIX2LONG(value));
        return true;
    }
    if (NIL_P(value)) {
        *out = 0.0;
        return true;
    }
    return false;
}

inline bool fastInt(VALUE value, bool integerToFBuiltIn, int32_t* out) {
    double x;
    if (!fastDouble(value, integerToFBuiltIn, &x)) return false;
    *out = roundToInt32(x);
    return true;
}

// A String of class String exactly (no subclass, no singleton class) is
// its own to_s.
inline bool isPlainString(VALUE value, bool stringToSBuiltIn) {
    return stringToSBuiltIn && !RB_SPECIAL_CONST_P(value) && RB_BUILTIN_TYPE(value) == RUBY_T_STRING &&
           RBASIC_CLASS(value) == rb_cString;
}

// Copies a plain String's bytes as its to_s would give them. A failed
// allocation stops the call with NoMemoryError and reads as false.
bool copyPlainString(VALUE string, char** out);

// The text of a Symbol or a small Integer whose to_s is the built-in, made
// here as string interpolation makes it: without a method call, so no Ruby
// code runs. fastNeedsRuby for any other value; a failed allocation stops
// the call with NoMemoryError (fastFailed).
FastOutcome copyBuiltInText(VALUE value, char** out);

#endif
