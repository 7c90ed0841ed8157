// Process-wide state, written while the extension initialises and read
// under the interpreter's lock only.
#ifndef RUBYNXAPI23_BRIDGE_STATE_H
#define RUBYNXAPI23_BRIDGE_STATE_H

#include "callback_table.h"
#include "engine_lock.h"

extern RunMethod engineEntry RUBYNXAPI23_HIDDEN;
extern char loadErrorMessage[messageSize];

#endif
