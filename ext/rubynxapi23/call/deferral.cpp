#include "call/deferral.h"

#include "call/call_room.h"
#include "call/gate.h"
#include "call/interrupt_mask.h"
#include "call/kept_answers.h"
#include "call/left_inside.h"
#include "support/ruby_callbacks.h"

namespace {
struct Deferral {
    VALUE (*body)(VALUE);
    VALUE arg;
    bool finished;
};
}  // namespace

// No C function asks for the queue: the flag rb_thread_interrupted reads is
// cleared by the interpreter while a deferred interrupt stays queued. The
// method call is the cheapest sound question, so it is asked only where an
// interrupt can have arrived. Like any method call it may run Ruby code (a
// TracePoint), so nothing kept survives it.
static bool interruptQueued() {
    const bool queued = RTEST(rb_funcall(rb_cThread, callRoom.ids.pendingInterrupt, 0));
    rubyCodeRan();
    return queued;
}

static VALUE deferredBody(RB_BLOCK_CALL_FUNC_ARGLIST(, data)) {
    (void)argc;
    (void)argv;
    (void)blockarg;
    Deferral* deferral = reinterpret_cast<Deferral*>(data);
    // One queued already was deferred by the caller's own handle_interrupt
    // (or came before this conversion began); it is delivered all the same,
    // but is no sign that this conversion was hit. Asked in here: a method
    // call outside the deferral could itself deliver an interrupt (Ctrl-C)
    // and unwind through the engine.
    callRoom.current->watchingInterrupts = !interruptQueued();
    deferral->body(deferral->arg);
    deferral->finished = true;
    return Qnil;
}

static VALUE enterDeferral(VALUE data) {
    VALUE mask = maskForConversion();
    VALUE result = rb_block_call(rb_cThread, callRoom.ids.handleInterrupt, 1, &mask, rubyCallback(deferredBody), data);
    RB_GC_GUARD(mask);
    return result;
}

bool deferInterrupts(VALUE (*body)(VALUE), void* arg) {
    if (RB_UNLIKELY(servingCutOffCall())) return false;
    CallState* call = callRoom.current;
    if (!call) {
        body(reinterpret_cast<VALUE>(arg));
        return true;
    }
    const bool watching = call->watchingInterrupts;
    call->watchingInterrupts = false;
    Deferral deferral = {body, reinterpret_cast<VALUE>(arg), false};
    // Every worker inside goes through the gate on its own, so whatever
    // reaches this level was raised by handle_interrupt as it ended (an
    // interrupt that waited for the conversion: the call's to deliver, even
    // a RuntimeError from Thread#raise, which a worker would have
    // swallowed) or met while a call left inside was made to leave.
    const int tag = throughGate(enterDeferral, reinterpret_cast<VALUE>(&deferral));
    call->watchingInterrupts = watching;
    if (tag) stopCall(call, tag);
    return deferral.finished;
}

namespace {
struct DeferredWorker {
    VALUE (*worker)(VALUE);
    void* record;
    bool ok;
};
}  // namespace

static VALUE deferredWorkerBody(VALUE arg) {
    DeferredWorker* deferred = reinterpret_cast<DeferredWorker*>(arg);
    deferred->ok = callWorker(deferred->worker, deferred->record);
    return Qnil;
}

bool callWorkerDeferred(VALUE (*worker)(VALUE), void* record) {
    DeferredWorker deferred = {worker, record, false};
    return deferInterrupts(deferredWorkerBody, &deferred) && deferred.ok;
}

bool interruptArrived() {
    CallState* call = callRoom.current;
    return call && call->watchingInterrupts && interruptQueued();
}
