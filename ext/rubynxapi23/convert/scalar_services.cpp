#include <stdlib.h>

#include "convert.h"
#include "element_workers.h"
#include "protect.h"
#include "text_rules.h"

int32_t toDouble(VALUE value, double* out) {
    if (conversionBlocked()) return 0;
    // Integer#to_f is looked up only where it matters.
    if (fastDouble(value, RB_FIXNUM_P(value) && integerToFIsBuiltIn(), out)) return 1;
    DoubleRecord record = {value, out};
    return runConversion(doubleWorker, &record);
}

int32_t toInt(VALUE value, int32_t* out) {
    if (conversionBlocked()) return 0;
    if (fastInt(value, RB_FIXNUM_P(value) && integerToFIsBuiltIn(), out)) return 1;
    IntRecord record = {value, out};
    return runConversion(intWorker, &record);
}

int32_t toBool(VALUE value, int32_t* out) {
    *out = RTEST(value) ? 1 : 0;
    return 1;
}

int32_t toText(VALUE value, char** out) {
    if (conversionBlocked()) return 0;
    // String#to_s is looked up only where it matters.
    if (RB_TYPE_P(value, T_STRING) && isPlainString(value, stringToSIsBuiltIn())) {
        return copyPlainString(value, out);
    }
    TextRecord record = {value, out};
    return runConversion(textWorker, &record);
}

void freeText(char* text) {
    if (isReleasableText(text)) free(text);
}
