// Process-wide state: written while the extension initialises (and, for
// currentCall, around each call), read under the interpreter's lock only.
#ifndef RUBYNXAPI23_BRIDGE_STATE_H
#define RUBYNXAPI23_BRIDGE_STATE_H

#include "callback_table.h"

// What one callMethod has to settle once the engine returns. A conversion
// that catches control flow (throw, Interrupt, Thread#kill, SystemExit...)
// parks its tag here instead of losing it.
struct CallState {
    int pendingTag;
};

extern CallbackTable callbackTable;
extern RunMethod engineEntry;
extern char loadErrorMessage[messageSize];

// The innermost callMethod running on whichever thread holds the lock.
// Every place that can run Ruby code (and so switch threads or fibers, or
// re-enter callMethod) saves it before and restores it after, so a
// conversion always sees the call it belongs to.
extern CallState* currentCall;

void fillCallbackTable();

#endif
