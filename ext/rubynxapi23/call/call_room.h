// The state of the call room: every call in progress, and the ids and
// Ruby values the room's files share, in one struct registered with the
// collector once. Written only by the files of call/.
#ifndef RUBYNXAPI23_CALL_ROOM_H
#define RUBYNXAPI23_CALL_ROOM_H

#include <ruby.h>

#include "lock/engine_owner.h"
#include "support/thread_interrupts.h"
#include "support/hidden.h"

// What one callMethod has to settle once the engine returns. Lives on the
// stack of callMethod's frame, in the fiber that made the call.
struct CallState {
    // 0 while Ruby code may still run for the call. Otherwise what stops
    // it: the interpreter's tag of the control flow a conversion met
    // (throw, kill, exit, an interrupt), which callMethod delivers, or
    // stopCutOff.
    int stop;
    // Set while a conversion defers interrupts and none was queued before
    // it began: a queued one then means one arrived for this call.
    bool watchingInterrupts;
    // The outermost call took the engine and gives it back; a nested one
    // gives the owner's name back to the call around it.
    bool holdsEngine;
    CallState* outer;
    // Where the thread's masks are known (support/thread_interrupts.h):
    // the mask its conversions run under, 0 until its first conversion,
    // and the caller's masks it was made for (how many, and the
    // innermost). Only Ruby code inside the gate can change those.
    VALUE mask;
    // One more than how many features were loaded when the call last
    // looked for Timeout; 0 before it did.
    long featuresSeen;
    // The thread's structure whose stack of masks still holds ours, left
    // there by the call's last conversion for the next one to find: no
    // Ruby code runs between two conversions but through the gate, which
    // takes it back first, as does the call's end.
    char* maskLeftOn;
    long masksDepth;
    VALUE masksTop;
    // The thread's structure, while a conversion defers interrupts (read
    // only while watchingInterrupts is set).
    char* thread;
    // Nested calls only: the fiber that made it, and the owner around it.
    VALUE fiber;
    EngineOwner outerOwner;
};

// The stop of a call ended under its engine by the call around it, which
// had to leave first (left_inside.cpp): the engine is no longer its to
// give back.
constexpr int stopCutOff = -1;

struct CallIds {
    ID raise, handleInterrupt, pendingInterrupt, timeout, error, toF, toS;
    ID backtraceLocations, baseLabel, label, lineno, path, method, sourceLocation, subclasses, setBacktrace;
};

struct CallRoom {
    // The innermost call inside the engine. Calls nest: each one's outer is
    // the call that was innermost when it entered, and each leaves before
    // the one around it.
    CallState* current;
    // What the conversions know about the interpreter (kept_answers.h).
    unsigned keptAnswers;
    // The interpreter's tag for a raised exception; anything else is
    // control flow.
    int raiseTag;
    // The fibers of calls cut off, one entry a call, until that call
    // returns (left_inside.cpp). Hidden.
    VALUE cutOffFibers;
    VALUE suspendedCallError;
    // The interrupt mask (interrupt_mask.cpp), and the part of it that
    // does not depend on Timeout.
    VALUE baseMask;
    // $LOADED_FEATURES: it grows as Timeout comes in.
    VALUE loadedFeatures;
    VALUE deferErrors;
    VALUE timeoutError;
    bool maskHasTimeout;
    VALUE probeModule;
    VALUE drainMask;
    // A mask that holds nothing back: leaving it has the queue looked at.
    VALUE reexamineMask;
    VALUE probes;
    // Where an error came from (error_origin.cpp).
    VALUE fiberError;
#ifdef RUBYNXAPI23_DEBUG
    // Gates open anywhere in the process (gate.cpp).
    long openGates;
// Pops the mask the call's last conversion left on its thread's stack,
// before Ruby code other than a conversion runs, or the call ends.
inline void takeBackMask(CallState* call) {
    if (RB_UNLIKELY(call && call->maskLeftOn)) {
        rb_ary_pop(interruptMasks(call->maskLeftOn));
        call->maskLeftOn = nullptr;
    }
}

#endif
    CallIds ids;
};
extern CallRoom callRoom RUBYNXAPI23_HIDDEN;

// Interns the room's ids, measures the raise tag and registers the room
// with the collector; before any other part of the room is set up.
void initCallRoom();

// True once the call in progress is stopped: no further Ruby code may run
// for it.
inline bool callStopped() {
    CallState* call = callRoom.current;
    return call && call->stop;
}

// call (the call in progress when the Ruby code began) delivers tag once
// the engine returns; what stopped it first wins. With no call (a service
// used outside runMethod) there is nobody to deliver it to: false.
inline bool stopCall(CallState* call, int tag) {
    if (!call) return false;
    if (!call->stop) call->stop = tag;
    return true;
}

// Pops the mask the call's last conversion left on its thread's stack,
// before Ruby code other than a conversion runs, or the call ends.
inline void takeBackMask(CallState* call) {
    if (RB_UNLIKELY(call && call->maskLeftOn)) {
        rb_ary_pop(interruptMasks(call->maskLeftOn));
        call->maskLeftOn = nullptr;
    }
}

#endif
