// One engine call at a time per process. The engine keeps engine-wide
// state and is promised that calls enter it one by one and leave it in the
// reverse order; holding the interpreter's lock is not enough, because a
// conversion that runs Ruby code lets other threads, and other fibers of
// its own thread, run in the middle of an engine call.
//
// Read and written under the interpreter's lock only. Another thread or
// fiber can come in only while the owner runs Ruby code, which it does only
// through the call's gate, and the gate names the owner first. The
// uncontended call pays a load and a store on each side.
#ifndef RUBYNXAPI23_ENGINE_LOCK_H
#define RUBYNXAPI23_ENGINE_LOCK_H

#include <ruby.h>

#include "lock/engine_owner.h"
#include "support/hidden.h"

// blocker is what a fiber scheduler is told a waiting fiber waits for.
void initEngineLock(VALUE blocker);

// True when this call took the engine and must give it back (leaveEngine);
// false when it is nested in the owner's call: on the owner's fiber, or on
// another fiber of the owner's thread with no scheduler to wait in. Anything
// else waits in line; only an exception ends the wait early, holding
// nothing.
bool enterEngine() RUBYNXAPI23_HIDDEN;

// Gives the engine to the first waiter still alive, or frees it, running
// no Ruby code and checking no interrupt. Returns the tag of an exception
// raised by a scheduler asked to wake a fiber, for the leaving call to
// deliver; the hand-over is done either way.
int leaveEngine() RUBYNXAPI23_HIDDEN;

// The gate names the owner before Ruby code runs for a call.
void nameEngineOwner() RUBYNXAPI23_HIDDEN;
// Where Ruby code runs only if something is raised (a to-Ruby builder):
// unless the name is already this call's.
void nameEngineOwnerIfStale() RUBYNXAPI23_HIDDEN;
// A nested call, entering, has not named itself yet.
void markEngineOwnerStale() RUBYNXAPI23_HIDDEN;

// A nested call keeps the owner around it, and gives the name back as it
// leaves.
EngineOwner engineOwnerNow() RUBYNXAPI23_HIDDEN;
void restoreEngineOwner(EngineOwner outer) RUBYNXAPI23_HIDDEN;

#endif
