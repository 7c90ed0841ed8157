// Process-wide state, written while the extension initialises and read
// under the interpreter's lock only.
#ifndef RUBYNXAPI23_BRIDGE_STATE_H
#define RUBYNXAPI23_BRIDGE_STATE_H

#include "callback_table.h"

extern CallbackTable callbackTable;
extern RunMethod engineEntry;
extern char loadErrorMessage[messageSize];

void fillCallbackTable();

#endif
