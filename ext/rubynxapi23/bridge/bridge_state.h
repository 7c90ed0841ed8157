// Process-wide state: written while the extension initialises (and, for
// currentCall, around each call), read under the interpreter's lock only.
#ifndef RUBYNXAPI23_BRIDGE_STATE_H
#define RUBYNXAPI23_BRIDGE_STATE_H

#include "callback_table.h"
#include "engine_lock.h"

// What one callMethod has to settle once the engine returns. A conversion
// that catches control flow (throw, Interrupt, Thread#kill, SystemExit...)
// or an asynchronous interrupt parks its tag here instead of losing it.
struct CallState {
    int pendingTag;
    // Set while a conversion defers interrupts and none was queued before
    // it began: a queued one then means one arrived for this call.
    bool watchingInterrupts;
    // The outermost call on its thread took the engine and gives it back.
    bool holdsEngine;
    CallState* outer;
};

extern CallbackTable callbackTable;
extern RunMethod engineEntry;
extern char loadErrorMessage[messageSize];

// The innermost call of the thread inside the engine. Only that thread
// writes it; the places that run Ruby code (and so may switch fibers or
// re-enter callMethod) still restore it after, so a conversion always sees
// the call it belongs to.
extern CallState* currentCall;

// Ends a call, whether the engine returned or an exception is leaving it:
// nothing may point at a finished call or keep the engine busy. Given the
// call's fields rather than the call, so that callMethod can pass what it
// still holds in registers: the engine had the call's address.
inline void finishCall(CallState* outer, bool holdsEngine) {
    currentCall = outer;
    if (RB_LIKELY(holdsEngine)) leaveEngine();
}

void fillCallbackTable();

#endif
