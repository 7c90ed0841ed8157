#include "call/call_life.h"

#include "call/kept_answers.h"
#include "call/left_inside.h"
#include "lock/engine_lock.h"

void openCall(CallState* call) {
    const bool holdsEngine = enterEngine();
    rubyCodeRan();
    call->stop = 0;
    call->watchingInterrupts = false;
    call->holdsEngine = holdsEngine;
    // Zeros side by side, which the compiler may store together: no outer
    // call, and nothing learned about the masks yet.
    call->outer = nullptr;
    call->mask = 0;
    call->featuresSeen = 0;
    call->maskLeftOn = nullptr;
    if (RB_UNLIKELY(!holdsEngine)) {
        call->outer = callRoom.current;
        call->fiber = rb_fiber_current();
        call->outerOwner = engineOwnerNow();
        markEngineOwnerStale();
    }
    callRoom.current = call;
}

// Returns the tag of an exception raised by handing the engine on.
static int endCall(CallState* call) {
    callRoom.current = call->outer;
    if (RB_LIKELY(call->holdsEngine)) return leaveEngine();
    restoreEngineOwner(call->outerOwner);
    return 0;
}

[[noreturn]] __attribute__((noinline)) static void deliverStop(CallState* call) {
    const int tag = call->stop;
    if (tag == stopCutOff) endCutOffCall(call);
    // A failed hand-over wake-up matters less than what the call carries.
    (void)endCall(call);
    rb_jump_tag(tag);
}

void closeCall(CallState* call) {
    takeBackMask(call);
    if (RB_UNLIKELY(call->stop)) deliverStop(call);
    const int handOver = endCall(call);
    if (RB_UNLIKELY(handOver)) rb_jump_tag(handOver);
}

__attribute__((noinline)) void leaveCall(int tag) {
    CallState* call = callRoom.current;
    takeBackMask(call);
    if (call && !servingCutOffCall()) {
        if (call->stop) tag = call->stop;
        (void)endCall(call);
    }
    rb_jump_tag(tag);
}
