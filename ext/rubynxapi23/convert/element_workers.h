// The per-value conversions shared by the scalar and the array services.
// Each has a fast form for values whose conversion runs no Ruby code and
// cannot raise, and a protected worker for everything else; both give the
// same bits for the same value.
#ifndef RUBYNXAPI23_ELEMENT_WORKERS_H
#define RUBYNXAPI23_ELEMENT_WORKERS_H

#include <stdint.h>

#include <ruby.h>

#include "numeric_rules.h"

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

// The interpreter's numeric conversion honours a redefined Integer#to_f,
// and text conversion a redefined String#to_s; the fast forms apply only
// while the built-in methods are in place. Ask again after any Ruby code ran.
bool integerToFIsBuiltIn();
bool stringToSIsBuiltIn();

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
// allocation is parked as NoMemoryError and reported as false.
bool copyPlainString(VALUE string, char** out);

#endif
