// The gate: the one way Ruby code runs for a call. It names the call's
// fiber the engine's owner before anything can run, keeps whatever the
// Ruby code raises from unwinding through the engine's frames, and makes
// calls that the Ruby code left inside leave first. A build with
// RUBYNXAPI23_DEBUG aborts on a method call made while a call is in
// progress and no gate is open.
//
// Workers are a service's Ruby code for one value: worker(record) writes
// its result as its very last step, so a raise leaves it untouched.
#ifndef RUBYNXAPI23_GATE_H
#define RUBYNXAPI23_GATE_H

#include <ruby.h>

#include "call/call_life.h"
#include "call/call_room.h"
#include "lock/engine_lock.h"
#include "support/thread_interrupts.h"
#include "support/hidden.h"

void initGate();

// A mask pushed on thread's stack of masks as the gate opens, inside the
// gate's protection: a deferral around one worker needs no protection of
// its own for the push. pushed says whether it is there, for the caller to
// pop it (already true for a mask left there).
struct GateMask {
    char* thread;
    VALUE mask;
    bool pushed;
};

// Runs fn(arg) for the call in progress through the gate. Returns the tag
// of what escaped it, 0 for nothing.
int throughGate(VALUE (*fn)(VALUE), VALUE arg, GateMask* mask = nullptr) RUBYNXAPI23_HIDDEN;

// Runs worker(record) through the gate. The conversion's own errors are
// swallowed and $! is left as it was; anything else stops the call, for
// callMethod to deliver. True when the worker completed.
bool callWorker(VALUE (*worker)(VALUE), void* record, GateMask* mask = nullptr);

// Stops the call with a NoMemoryError: an allocation that failed outside
// any worker is still reported, never taken for success.
void failForMemory();

#ifdef RUBYNXAPI23_DEBUG
inline void gateOpened() { ++callRoom.openGates; }
inline void gateClosed() { --callRoom.openGates; }
#else
inline void gateOpened() {}
inline void gateClosed() {}
#endif

// buildForCall's refused builder, through the gate.
void buildRefused(VALUE (*make)(VALUE), void* arg) RUBYNXAPI23_HIDDEN;

// Runs make(arg) for a to-Ruby builder: it allocates but runs no Ruby code.
// An exception it raises (no memory, a negative length) leaves through the
// engine to callMethod's caller (leaveCall). Making an exception calls its
// initialize, Ruby code: the owner is named first, and a builder that knows
// it will refuse its arguments says so (refused) and goes through the
// gate. Returns false, making nothing, once the call is stopped: a builder
// that raised would put its own exception in place of what stopped it.
// Inline, so that each builder keeps one frame.
inline bool buildForCall(VALUE (*make)(VALUE), void* arg, bool refused = false) {
    if (RB_UNLIKELY(callStopped())) return false;
    if (RB_UNLIKELY(refused)) {
        buildRefused(make, arg);
        return true;
    }
    nameEngineOwnerIfStale();
    int tag = 0;
    gateOpened();
    rb_protect(make, reinterpret_cast<VALUE>(arg), &tag);
    gateClosed();
    if (RB_UNLIKELY(tag)) leaveCall(tag);
    return true;
}

#endif
