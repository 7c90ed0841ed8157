// One engine call at a time per process. The engine keeps engine-wide
// state and is promised that concurrent Ruby threads enter it one by one;
// holding the interpreter's lock is not enough, because a conversion that
// runs Ruby code lets other threads run in the middle of an engine call.
//
// All of it is read and written under the interpreter's lock, so the
// uncontended path is two compares and a store.
#ifndef RUBYNXAPI23_ENGINE_LOCK_H
#define RUBYNXAPI23_ENGINE_LOCK_H

#include <ruby.h>

// The thread inside the engine, or Qfalse when it is free.
extern VALUE engineOwner;
// Threads waiting for the engine; they are handed it in arrival order.
extern long engineWaiting;

void initEngineLock();

// Sleeps (without the interpreter's lock, interruptibly) until the engine
// is handed to self. Raises whatever interrupts the wait, holding nothing.
void waitForEngine(VALUE self);

// Gives the engine to the first living waiter.
void handOffEngine();

// True when this call took the engine and must give it back; false for a
// call made on the thread already inside it (a conversion's Ruby code
// calling back), which proceeds at once.
inline bool enterEngine() {
    const VALUE self = rb_thread_current();
    if (engineOwner == self) return false;
    if (engineOwner == Qfalse && engineWaiting == 0) {
        engineOwner = self;
        return true;
    }
    waitForEngine(self);
    return true;
}

inline void leaveEngine() {
    if (engineWaiting == 0) {
        engineOwner = Qfalse;
    } else {
        handOffEngine();
    }
}

#endif
