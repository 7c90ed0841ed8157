// Running Ruby code on the engine's behalf without letting a Ruby exception
// unwind through the engine's frames, and without losing what is not the
// conversion's own failure.
#ifndef RUBYNXAPI23_PROTECT_H
#define RUBYNXAPI23_PROTECT_H

#include <ruby.h>

#include "call_in_progress.h"

void initInterruptDeferral();

// Once a conversion has parked control flow for the current call, no
// further Ruby code may run before callMethod delivers it.
inline bool conversionBlocked() { return callStopped(); }

// Runs worker(record) for the call in progress. The conversion's own
// errors (StandardError, ScriptError) are swallowed and $! is left as it
// was; anything else, and a Timeout error that escapes it, is the caller's
// and parked on the call. Returns true when the worker completed.
bool runProtected(VALUE (*worker)(VALUE), void* record);

// Runs body(arg) with the asynchronous exceptions that would pass for a
// conversion's own error (a Thread#raise of a StandardError, a Timeout
// given such a class) deferred; one that arrives meanwhile is parked on the
// call, to be delivered when the engine returns. Everything else arrives
// as in plain Ruby: a conversion's own Timeout fires inside it. A service
// enters this once, at its first value that needs Ruby code. Returns false
// when body did not run to its end.
bool runDeferred(VALUE (*body)(VALUE), void* arg);

// runProtected inside runDeferred: what a scalar service does with a value
// that needs Ruby code.
bool runConversion(VALUE (*worker)(VALUE), void* record);

// Inside runDeferred: an interrupt is waiting for this call, so the
// remaining values of the service are not worth converting.
bool interruptArrived();

// Parks a NoMemoryError on the current call: an allocation that failed
// outside any worker is still reported, never taken for success.
void failForMemory();

#endif
