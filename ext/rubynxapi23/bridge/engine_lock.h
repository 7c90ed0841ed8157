// One engine call at a time per process. The engine keeps engine-wide
// state and is promised that concurrent Ruby threads enter it one by one;
// holding the interpreter's lock is not enough, because a conversion that
// runs Ruby code lets other threads run in the middle of an engine call.
//
// All of it is read and written under the interpreter's lock. Another
// thread, or a call back into the engine, can only come in while the owner
// runs Ruby code for a conversion, so the owner names itself only then,
// and the name is not cleared on leaving: until the next owner names
// itself, no other thread runs to read it. The uncontended call pays a
// load and a store on each side.
#ifndef RUBYNXAPI23_ENGINE_LOCK_H
#define RUBYNXAPI23_ENGINE_LOCK_H

#include <ruby.h>

extern bool engineBusy;
// The thread inside the engine, once it has run Ruby code for it.
extern VALUE engineOwner;
// Threads waiting for the engine; they are handed it in arrival order, so
// the engine stays busy while there are any.
extern long engineWaiting;

void initEngineLock();

// For a busy engine: proceeds at once on the owner's thread (false: this
// call does not hold the engine), else sleeps (without the interpreter's
// lock, interruptibly) until the engine is handed over (true). Raises
// whatever interrupts the wait, holding nothing.
bool enterBusyEngine();

// Gives the engine to the first living waiter, or frees it.
void handOffEngine();

// True when this call took the engine and must give it back; false for a
// call made on the thread already inside it (a conversion's Ruby code
// calling back), which proceeds at once.
inline bool enterEngine() {
    if (!engineBusy) {
        engineBusy = true;
        return true;
    }
    return enterBusyEngine();
}

inline void leaveEngine() {
    if (engineWaiting == 0) {
        engineBusy = false;
    } else {
        handOffEngine();
    }
}

// Called before a conversion runs Ruby code.
inline void nameEngineOwner() {
    if (engineBusy) engineOwner = rb_thread_current();
}

#endif
