// The call of callMethod in progress, as the conversions meet it: the one
// place that knows how a call enters, names its owner, runs Ruby code for
// the engine, parks what is not the conversion's to swallow, and ends,
// whether the engine returned or an exception is leaving it.
#ifndef RUBYNXAPI23_CALL_IN_PROGRESS_H
#define RUBYNXAPI23_CALL_IN_PROGRESS_H

#include <ruby.h>

#include "engine_lock.h"

// What one callMethod has to settle once the engine returns. Lives on the
// stack of callMethod's frame, in the fiber that made the call.
struct CallState {
    // Control flow (throw, kill, exit, an interrupt) that a conversion met
    // and callMethod delivers; no further Ruby code runs for the call.
    int pendingTag;
    // Set while a conversion defers interrupts and none was queued before
    // it began: a queued one then means one arrived for this call.
    bool watchingInterrupts;
    // The outermost call took the engine and gives it back; a nested one
    // gives the owner's name back to the call around it.
    bool holdsEngine;
    CallState* outer;
    // Nested calls only: the fiber that made it, and the owner around it.
    VALUE fiber;
    VALUE outerOwner;
    VALUE outerOwnerThread;
};

// The innermost call inside the engine. Calls nest: each one's outer is
// the call that was innermost when it entered, and each leaves before the
// one around it.
extern CallState* currentCall RUBYNXAPI23_HIDDEN;

// Answers the conversions keep about the interpreter (which methods are
// still the built-in ones, whether reads may warn), process-wide, valid
// while no Ruby code has run: forgotten in one store at each call's entry
// (once the engine is its own: waiting for it ran other threads) and after
// every run of Ruby code for a call, and by the conversions after any
// method call of their own (a TracePoint can run Ruby code in any). Between
// those points no Ruby code runs anywhere in the process: the call inside
// the engine holds the interpreter's lock and only Ruby code gives it up,
// other threads and fibers run only inside that Ruby code, and a nested
// call forgets at its entry and is forgotten after, by the Ruby code it ran
// in. (Ractors other than the main one are not supported: this extension
// does not declare itself Ractor-safe.) Hidden in its declaration too:
// -fvisibility=hidden covers definitions only, and a declaration of default
// visibility is reached through the GOT.
extern unsigned keptAnswers RUBYNXAPI23_HIDDEN;
inline void rubyCodeRan() { keptAnswers = 0; }

// Tag of a call ended under its engine by a call that would not leave
// (see runForCall): the engine is no longer its to give back.
constexpr int cutOffTag = -1;

// The interpreter's tag for a raised exception (anything else is control
// flow: throw, kill, break...).
extern int tagRaise;

void initCallInProgress();
// Puts back an error record saved before Ruby code ran; rb_set_errinfo
// takes only nil or an exception, so anything else reads as nil.
void restoreErrorInfo(VALUE saved);

// RubyNxApi::SuspendedCallError, under the published module.
void defineCallErrors(VALUE module);

// callMethod's side. beginCall takes the engine (or nests in the owner's
// call) and makes the call current; the engine is then called with it.
// Returns whether the call holds the engine.
inline bool beginCall(CallState* call) {
    const bool holdsEngine = enterEngine();
    rubyCodeRan();
    call->pendingTag = 0;
    call->watchingInterrupts = false;
    call->holdsEngine = holdsEngine;
    call->outer = nullptr;
    if (RB_UNLIKELY(!holdsEngine)) {
        call->outer = currentCall;
        call->fiber = rb_fiber_current();
        call->outerOwner = engineOwner;
        call->outerOwnerThread = engineOwnerThread;
    }
    currentCall = call;
    return holdsEngine;
}

// After the engine returned: ends a call that met no control flow. Given
// the call's fields rather than the call, so that callMethod can pass what
// it still holds in registers. Returns the tag of an exception raised by
// handing the engine on, to deliver.
inline int finishCall(CallState* call, CallState* outer, bool holdsEngine) {
    currentCall = outer;
    if (RB_LIKELY(holdsEngine)) return leaveEngine();
    engineOwner = call->outerOwner;
    engineOwnerThread = call->outerOwnerThread;
    return 0;
}

// After the engine returned with control flow parked on the call: ends it
// and delivers what was parked.
[[noreturn]] void deliverParked(CallState* call);

// The conversions' side.

// True once the call in progress has parked control flow: no further Ruby
// code may run for it.
inline bool callStopped() {
    CallState* call = currentCall;
    return call && call->pendingTag;
}

// Runs fn(arg) for the call in progress under rb_protect and returns the
// tag of what escaped it (0: nothing). Before, the call's fiber is named
// the engine's owner; after, a call that entered from fn's Ruby code and
// is still inside (its fiber switched away inside the engine) is made to
// leave first, so the engine sees calls leave in the reverse order of
// entering.
int runForCall(VALUE (*fn)(VALUE), VALUE arg);

// call (the call in progress when the Ruby code began) delivers tag once
// the engine returns; with no call (a service used outside runMethod)
// there is nobody to deliver it to. Returns false then.
bool parkOnCall(CallState* call, int tag);

// An exception is leaving the engine through a service (a to-Ruby builder
// that raised): ends the call in progress, then jumps on.
[[noreturn]] void leaveCall(int tag);

#endif
