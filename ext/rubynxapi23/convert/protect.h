// Running Ruby code on the engine's behalf without letting a Ruby exception
// unwind through the engine's frames.
#ifndef RUBYNXAPI23_PROTECT_H
#define RUBYNXAPI23_PROTECT_H

#include <ruby.h>

#include "bridge_state.h"

// Once a conversion has parked control flow for the current call, no
// further Ruby code may run before callMethod delivers it.
inline bool conversionBlocked() { return currentCall && currentCall->pendingTag; }

// Runs worker(record) under rb_protect. Errors (StandardError, ScriptError)
// are swallowed and $! is left as it was; anything else is parked on the
// current call. Returns true when the worker completed.
bool runProtected(VALUE (*worker)(VALUE), void* record);

// Parks a NoMemoryError on the current call: an allocation that failed
// outside any worker is still reported, never taken for success.
void failForMemory();

#endif
