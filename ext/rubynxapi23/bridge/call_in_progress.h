// The call of callMethod in progress, as the conversions meet it: the one
// place that knows how a call enters, names its owner, runs Ruby code for
// the engine, parks what is not the conversion's to swallow, and ends,
// whether the engine returned or an exception is leaving it.
//
// Ruby code runs for a call only through one gate (runForCall, in the .cpp):
// it names the call's owner before anything can run, keeps whatever Ruby
// code raises from unwinding through the engine's frames, and is where the
// interrupt mask is built. A build with RUBYNXAPI23_DEBUG defined aborts on
// a method call made while a call is in progress and no gate is open.
#ifndef RUBYNXAPI23_CALL_IN_PROGRESS_H
#define RUBYNXAPI23_CALL_IN_PROGRESS_H

#include <ruby.h>

#include "engine_lock.h"

// What one callMethod has to settle once the engine returns. Lives on the
// stack of callMethod's frame, in the fiber that made the call; written
// only in call_in_progress.cpp.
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
    EngineOwner outerOwner;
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

// Also builds the interrupt mask: at load no call is in progress.
void initCallInProgress();
// Puts back an error record saved before Ruby code ran; rb_set_errinfo
// takes only nil or an exception, so anything else reads as nil.
void restoreErrorInfo(VALUE saved);

// RubyNxApi::SuspendedCallError, under the published module.
void defineCallErrors(VALUE module);

// callMethod's side: the call's whole life is these two, around the
// engine. openCall takes the engine (or nests in the owner's call) and
// makes the call current. closeCall, once the engine returned, ends the
// call and delivers, without returning, what it met: control flow parked
// by a conversion, or an exception raised while handing the engine on.
void openCall(CallState* call) RUBYNXAPI23_HIDDEN;
void closeCall(CallState* call) RUBYNXAPI23_HIDDEN;

// The conversions' side.

// True once the call in progress has parked control flow: no further Ruby
// code may run for it.
inline bool callStopped() {
    CallState* call = currentCall;
    return call && call->pendingTag;
}

// Runs worker(record) for the call in progress, through the gate. The
// conversion's own errors (StandardError, ScriptError) are swallowed and $!
// is left as it was; anything else, and a Timeout error that escapes it, is
// the caller's and parked on the call. Returns true when the worker
// completed.
bool runProtected(VALUE (*worker)(VALUE), void* record);

// Runs body(arg) with the asynchronous exceptions that would pass for a
// conversion's own error (a Thread#raise of a StandardError, a Timeout
// given such a class) deferred; one that arrives meanwhile is parked on the
// call, to be delivered when the engine returns. Everything else arrives
// as in plain Ruby: a conversion's own Timeout fires inside it. A service
// enters this once, at its first value that needs Ruby code. Returns false
// when body did not run to its end; a body that did keeps what it made,
// even when an interrupt held back for it is parked as the deferral ends.
bool runDeferred(VALUE (*body)(VALUE), void* arg);

// runProtected inside runDeferred: what a scalar service does with a value
// that needs Ruby code.
bool runConversion(VALUE (*worker)(VALUE), void* record);

// Inside runDeferred: an interrupt is waiting for this call, so the
// remaining values of the service are not worth converting.
bool interruptArrived();

// Parks a NoMemoryError on the current call: an allocation that failed
// outside any worker is still reported, never taken for success.
void failForMemory();

#ifdef RUBYNXAPI23_DEBUG
// Gates open anywhere in the process: while none is and a call is in
// progress, the only thing that runs is the engine and this extension, and
// neither may call a method.
extern long openGates RUBYNXAPI23_HIDDEN;
#endif

// buildForCall's out-of-line parts: a refused builder run through the gate,
// and an exception leaving through the engine.
void buildRefused(VALUE (*make)(VALUE), void* arg) RUBYNXAPI23_HIDDEN;
[[noreturn]] void leaveCall(int tag) RUBYNXAPI23_HIDDEN;

// Runs make(arg), which allocates but runs no Ruby code, for a to-Ruby
// builder. An exception it raises (no memory, a negative length) is meant
// to reach the caller of callMethod: the call in progress is ended first,
// so that the engine is not left busy and nothing points at the abandoned
// call, and the exception jumps on through the engine. Making an exception
// calls its initialize, Ruby code: the owner is named first, and a builder
// that knows it will refuse its arguments says so (refused) and is run in
// the gate. Returns false, making nothing, once the call has control flow
// to deliver. Inline, so that each builder keeps one frame.
inline bool buildForCall(VALUE (*make)(VALUE), void* arg, bool refused = false) {
    // A call with control flow parked on it only waits to deliver it; a
    // builder that raised would put its own exception in its place.
    if (RB_UNLIKELY(callStopped())) return false;
    if (RB_UNLIKELY(refused)) {
        buildRefused(make, arg);
        return true;
    }
    nameEngineOwnerIfStale();
    int tag = 0;
#ifdef RUBYNXAPI23_DEBUG
    ++openGates;
#endif
    rb_protect(make, reinterpret_cast<VALUE>(arg), &tag);
#ifdef RUBYNXAPI23_DEBUG
    --openGates;
#endif
    if (RB_UNLIKELY(tag)) leaveCall(tag);
    return true;
}

#endif
