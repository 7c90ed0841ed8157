// Who is inside the engine, as the engine lock last named it.
#ifndef RUBYNXAPI23_ENGINE_OWNER_H
#define RUBYNXAPI23_ENGINE_OWNER_H

#include <ruby.h>

// The fiber inside the engine and its thread; Qfalse for both before any.
struct EngineOwner {
    VALUE fiber;
    VALUE thread;
};

#endif
