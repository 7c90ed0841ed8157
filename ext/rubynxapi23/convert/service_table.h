// The services' table, constant and complete from the moment the module is
// mapped; callMethod hands it to the engine without knowing what is in it.
#ifndef RUBYNXAPI23_SERVICE_TABLE_H
#define RUBYNXAPI23_SERVICE_TABLE_H

#include "engine/callback_table.h"
#include "support/hidden.h"

extern const CallbackTable serviceTable RUBYNXAPI23_HIDDEN;

#endif
