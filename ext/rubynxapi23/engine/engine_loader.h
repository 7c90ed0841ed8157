// The engine library: found, loaded once, and its one entry kept here.
#ifndef RUBYNXAPI23_ENGINE_LOADER_H
#define RUBYNXAPI23_ENGINE_LOADER_H

#include "engine/callback_table.h"
#include "support/hidden.h"

// Loads the engine and resolves runMethod, or raises LoadError with the
// sanitised load message. At require, once.
void loadEngine();

// Raises LoadError with the load message unless an engine was resolved:
// before a call begins, as nothing is to be undone then.
void requireLoadedEngine() RUBYNXAPI23_HIDDEN;

// Hands a call to runMethod, once requireLoadedEngine passed: table, the
// arguments as Ruby gave them, and where the engine puts its result and
// its message.
int32_t callEngine(const CallbackTable* table, int32_t argc, VALUE* argv, VALUE* result,
                   char* message) RUBYNXAPI23_HIDDEN;

#endif
