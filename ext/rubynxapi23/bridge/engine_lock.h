// One engine call at a time per process. The engine keeps engine-wide
// state and is promised that calls enter it one by one and leave it in the
// reverse order; holding the interpreter's lock is not enough, because a
// conversion that runs Ruby code lets other threads, and other fibers of
// its own thread, run in the middle of an engine call.
//
// All of it is read and written under the interpreter's lock, and only in
// engine_lock.cpp. Another thread or fiber, or a call back into the
// engine, can only come in while the owner runs Ruby code for a
// conversion, and that Ruby code runs only through the call's gate, which
// names the owner (a fiber, and the thread it runs on) first; the name is
// not cleared on leaving: until the next owner names itself, nothing else
// runs to read it. The uncontended call pays a load and a store on each
// side.
#ifndef RUBYNXAPI23_ENGINE_LOCK_H
#define RUBYNXAPI23_ENGINE_LOCK_H

#include <ruby.h>

// Hidden in their declarations too: -fvisibility=hidden covers definitions
// only, and a declaration of default visibility is reached through the GOT.
#define RUBYNXAPI23_HIDDEN __attribute__((visibility("hidden")))

// blocker is what a fiber scheduler is told a waiting fiber waits for.
void initEngineLock(VALUE blocker);

// The fiber inside the engine and its thread, as last named.
struct EngineOwner {
    VALUE fiber;
    VALUE thread;
};

// True when this call took the engine and must give it back (leaveEngine).
// For a busy engine: proceeds at once (false: this call is nested in the
// owner's and does not hold the engine) on the owner's fiber, and on
// another fiber of the owner's thread that has no scheduler to wait in
// (the owner can only go on once that fiber gives way). Anything else waits
// until the engine is handed over (true): a thread sleeps without the
// interpreter's lock, a fiber under a scheduler lets its thread's other
// fibers run. The wait ends early only by an exception (kill, raise,
// Timeout, a scheduler's timeout or stop), which leaves holding nothing.
bool enterEngine() RUBYNXAPI23_HIDDEN;

// Gives the engine to the first waiter still alive, or frees it, running
// no Ruby code and checking no interrupt: an interrupt pending for the
// leaving thread arrives after, at its next chance. Returns the tag of an
// exception raised while a fiber's scheduler was asked to wake it (Ruby
// code), for the leaving call to deliver; the hand-over is done either way.
int leaveEngine() RUBYNXAPI23_HIDDEN;

// Called by the gate before Ruby code runs for a call.
void nameEngineOwner() RUBYNXAPI23_HIDDEN;
// The same where Ruby code runs only if something is raised (a to-Ruby
// builder): names the owner unless its name is already this call's.
void nameEngineOwnerIfStale() RUBYNXAPI23_HIDDEN;
// A call nested in the owner's, entering: it has not named itself yet.
void markEngineOwnerStale() RUBYNXAPI23_HIDDEN;

// Forks (fork_guard.cpp). In a forked child, where only the forking thread
// lives on: takes every other thread's waiter out of the line (their
// threads are gone and never leave it themselves), keeping this thread's
// own, one a signal handler forked from among them.
void keepOnlyThisThreadsWaiters() RUBYNXAPI23_HIDDEN;

// A nested call keeps the owner around it, and gives the name back as it
// leaves.
EngineOwner engineOwnerNow() RUBYNXAPI23_HIDDEN;
void restoreEngineOwner(EngineOwner outer) RUBYNXAPI23_HIDDEN;

#endif
