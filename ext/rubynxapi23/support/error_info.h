// The interpreter's error record ($!) around Ruby code the extension runs
// on its own account.
#ifndef RUBYNXAPI23_ERROR_INFO_H
#define RUBYNXAPI23_ERROR_INFO_H

#include <ruby.h>

// error is an exception object. The record of a kill or a throw is not,
// and rb_set_errinfo raises on anything but nil or an exception.
bool isException(VALUE error);

// Puts back a record saved before Ruby code ran; anything that is not an
// exception reads as nil.
void restoreErrorInfo(VALUE saved);

#endif
