// How a Ruby number becomes the engine's double or int32. Free of Ruby and
// inline, because the array readers apply them to every element.
#ifndef RUBYNXAPI23_NUMERIC_RULES_H
#define RUBYNXAPI23_NUMERIC_RULES_H

#include <math.h>
#include <stdint.h>

// The engine gives four magnitudes a meaning of their own; values that a
// computation lands near must compare equal to them, so each owns an open
// window around it.
inline double snapReserved(double x) {
    // One compare keeps ordinary numbers (and NaN) off the window tests.
    if (!(fabs(x) > 1.499e308)) return x;
    if (x > 1.699e308 && x < 1.701e308) return 1.7e308;
    if (x > -1.701e308 && x < -1.699e308) return -1.7e308;
    if (x > 1.599e308 && x < 1.601e308) return 1.6e308;
    if (x > 1.499e308 && x < 1.501e308) return 1.5e308;
    return x;
}

// Half up, exactly: floor(x + 0.5) would round the sum itself, and so
// turn 0.49999999999999994 into 1. The fraction x - floor(x) is exact for
// every double (for |x| >= 2^52 it is 0), and NaN fails the compare.
inline double roundHalfUp(double x) {
    double f = floor(x);
    if (x - f >= 0.5) f += 1.0;
    return f;
}

// Half up, then: a signed value as itself, 2^31..2^32-1 as its unsigned bit
// pattern, anything else (NaN and the infinities too) as 0x80000000.
// Rounding comes first so that a value just above 2^31-1 that rounds down
// stays 2^31-1; classifying first would make it 0xFFFFFFFF.
// Written with explicit bounds: casting an out-of-range double is undefined.
inline int32_t roundToInt32(double x) {
    const double f = roundHalfUp(x);
    if (f >= -2147483648.0 && f <= 2147483647.0) return static_cast<int32_t>(f);
    if (f >= 2147483648.0 && f < 4294967296.0) {
        return static_cast<int32_t>(static_cast<uint32_t>(f - 2147483648.0) | 0x80000000u);
    }
    return INT32_MIN;
}

#endif
