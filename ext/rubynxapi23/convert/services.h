// The 17 services behind the CallbackTable, in slot order (the table
// itself is service_table.cpp).
#ifndef RUBYNXAPI23_SERVICES_H
#define RUBYNXAPI23_SERVICES_H

#include <stdint.h>

#include <ruby.h>

// Failure in the to... services comes back as the return value, never as an unwinding exception,
// so the engine can still release its blocks.
int32_t toDouble(VALUE value, double* out);
int32_t toInt(VALUE value, int32_t* out);
int32_t toBool(VALUE value, int32_t* out);
int32_t toText(VALUE value, char** out);
void freeText(char* text);
int32_t toTextArray(VALUE value, char*** out, int32_t* count);
// Needs the count toTextArray gave, since each text is released along with the block.
void freeTextArray(char** items, int32_t count);
int32_t toDoubleArray(VALUE value, double** out, int32_t* count);
void freeDoubleArray(double* items);
int32_t toIntArray(VALUE value, int32_t** out, int32_t* count);
void freeIntArray(int32_t* items);
// From here on a Ruby exception may skip the engine's remaining code.
int32_t fromDouble(double value, VALUE* out);
int32_t fromInt(int32_t value, VALUE* out);
int32_t fromBool(int32_t value, VALUE* out);
int32_t fromText(const char* text, VALUE* out);
// With length 3, "a", NUL, "b" stays whole; fromText would stop after "a".
int32_t fromBytes(const char* data, int32_t length, VALUE* out);
int32_t fromDoubleArray(const double* values, int32_t count, VALUE* out);

#endif
