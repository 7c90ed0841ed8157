// Whose error an exception that escaped a conversion's Ruby code is. The
// conversion's own failure is swallowed; a Timeout error, or an exception
// raised into the conversion's fiber from outside while it waited (a
// scheduler's timeout or stop, a Fiber#raise), stays the caller's.
#ifndef RUBYNXAPI23_ERROR_ORIGIN_H
#define RUBYNXAPI23_ERROR_ORIGIN_H

#include <ruby.h>

void initErrorOrigin();

// An error of the kind a conversion may fail with: a StandardError or a
// ScriptError, but not a Timeout error, which is always someone's deadline
// running out around it. Runs no Ruby code.
bool isConversionError(VALUE error);

// error (in $!) was raised into the conversion's fiber while it was
// suspended: in a fiber scheduler's hook (sleep, IO, a Queue or Mutex), or
// in Fiber.yield or Fiber#transfer. A conversion's own raise, even after
// such a wait, comes from a frame of its own. Runs Ruby code; *tag is set
// if that raised.
bool raisedIntoFiber(VALUE error, int* tag);

#endif
