// One engine call at a time per process. The engine keeps engine-wide
// state and is promised that calls enter it one by one and leave it in the
// reverse order; holding the interpreter's lock is not enough, because a
// conversion that runs Ruby code lets other threads, and other fibers of
// its own thread, run in the middle of an engine call.
//
// All of it is read and written under the interpreter's lock. Another
// thread or fiber, or a call back into the engine, can only come in while
// the owner runs Ruby code for a conversion, so the owner (a fiber, and the
// thread it runs on) names itself only then, and the name is not cleared on
// leaving: until the next owner names itself, nothing else runs to read it.
// The uncontended call pays a load and a store on each side.
#ifndef RUBYNXAPI23_ENGINE_LOCK_H
#define RUBYNXAPI23_ENGINE_LOCK_H

#include <ruby.h>

// Hidden in their declarations too: -fvisibility=hidden covers definitions
// only, and a declaration of default visibility is reached through the GOT.
#define RUBYNXAPI23_HIDDEN __attribute__((visibility("hidden")))

extern bool engineBusy RUBYNXAPI23_HIDDEN;
// The fiber inside the engine, and its thread, once it has run Ruby code.
extern VALUE engineOwner RUBYNXAPI23_HIDDEN;
extern VALUE engineOwnerThread RUBYNXAPI23_HIDDEN;
// Threads and fibers waiting for the engine; they are handed it in arrival
// order, so the engine stays busy while there are any.
extern long engineWaiting RUBYNXAPI23_HIDDEN;

void initEngineLock();

// For a busy engine: proceeds at once (false: this call is nested in the
// owner's and does not hold the engine) on the owner's fiber, and on
// another fiber of the owner's thread that has no scheduler to wait in
// (the owner can only go on once that fiber gives way). Anything else waits
// until the engine is handed over (true): a thread sleeps without the
// interpreter's lock, a fiber under a scheduler lets its thread's other
// fibers run. The wait ends early only by an exception (kill, raise,
// Timeout, a scheduler's timeout or stop), which leaves holding nothing.
bool enterBusyEngine();

// Gives the engine to the first waiter still alive, or frees it. Returns
// the tag of an exception raised while waking that waiter (a scheduler's
// unblock runs Ruby code), for the leaving call to deliver; the hand-over
// itself is done either way.
int handOffEngine();

// In a forked child, where only the forking thread lives on: takes every
// other thread's waiter out of the line (their threads are gone and never
// leave it themselves), keeping this thread's own, one a signal handler
// forked from among them.
void keepOnlyThisThreadsWaiters();

// True when this call took the engine and must give it back.
inline bool enterEngine() {
    if (!engineBusy) {
        engineBusy = true;
        return true;
    }
    return enterBusyEngine();
}

inline int leaveEngine() {
    if (engineWaiting == 0) {
        engineBusy = false;
        return 0;
    }
    return handOffEngine();
}

// Called before a conversion runs Ruby code.
inline void nameEngineOwner() {
    if (engineBusy) {
        engineOwner = rb_fiber_current();
        engineOwnerThread = rb_thread_current();
    }
}

#endif
