// Exceptions that reach a conversion's Ruby code from outside it: raised
// into its fiber while the fiber waited (a scheduler's timeout or stop, a
// Fiber#raise), or deferred by the caller's own handle_interrupt. Neither is
// the conversion's own failure; both stay the caller's.
#ifndef RUBYNXAPI23_OUTSIDE_EXCEPTIONS_H
#define RUBYNXAPI23_OUTSIDE_EXCEPTIONS_H

#include <ruby.h>

void initOutsideExceptions();

// error (an error that escaped a conversion's Ruby code, in $!) was raised
// into the conversion's fiber while it was suspended: in a fiber
// scheduler's hook (sleep, IO, a Queue or Mutex), or in Fiber.yield or
// Fiber#transfer. A conversion's own raise, even after such a wait, comes
// from a frame of its own. May run Ruby code; *tag is set if that raised.
bool raisedIntoFiber(VALUE error, int* tag);

// The interrupt mask for a conversion about to run Ruby code: ownMask as it
// is, unless the caller itself defers some of the Timeout errors that
// ownMask lets through; those then stay deferred. Called outside any
// deferral of ours; may run Ruby code and deliver an interrupt (*tag).
VALUE maskForCaller(VALUE ownMask, VALUE timeoutError, int* tag);

#endif
