#include "call/deferral.h"

#include "call/call_room.h"
#include "call/gate.h"
#include "call/interrupt_mask.h"
#include "call/kept_answers.h"
#include "call/left_inside.h"
#include "support/ruby_callbacks.h"
#include "support/thread_interrupts.h"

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

static VALUE noBlock(RB_BLOCK_CALL_FUNC_ARGLIST(, )) {
    (void)argc;
    (void)argv;
    (void)blockarg;
    return Qnil;
}

// Thread.handle_interrupt around nothing: on leaving it, the interpreter
// looks at the queue again under the caller's masks and delivers what
// they let through, as it does when any deferral ends.
static VALUE deliverDue(VALUE) {
    return rb_block_call(rb_cThread, callRoom.ids.handleInterrupt, 1, &callRoom.reexamineMask, rubyCallback(noBlock), Qnil);
}

namespace {
struct Push {
    VALUE masks;
    VALUE mask;
};
}  // namespace

static VALUE pushMask(VALUE data) {
    Push* push = reinterpret_cast<Push*>(data);
    return rb_ary_push(push->masks, push->mask);
}

// The deferral where the thread's masks are known: ours is pushed on the
// thread's stack and popped as Thread.handle_interrupt would, at a
// fraction of the cost. Nothing longjmps between the two: every worker
// in body passes the gate on its own.
static bool deferOnThread(CallState* call, VALUE (*body)(VALUE), void* arg) {
    VALUE thread = rb_thread_current();
    char* structure = threadStructure(thread);
    int tag = 0;
    VALUE mask = maskOverCaller(call, interruptMasks(structure), &tag);
    if (RB_UNLIKELY(tag)) {
        stopCall(call, tag);
        return false;
    }
    VALUE queue = interruptQueue(structure);
    const long waiting = RARRAY_LEN(queue);
    const VALUE lastWaiting = waiting ? RARRAY_AREF(queue, waiting - 1) : Qundef;
    // One raised in but not yet looked at is looked at under our mask, and
    // may be held back by ours alone.
    const bool unseen = rb_thread_interrupted(thread);
    // Growing the stack may fail to allocate.
    Push push = {interruptMasks(structure), mask};
    rb_protect(pushMask, reinterpret_cast<VALUE>(&push), &tag);
    if (RB_UNLIKELY(tag)) {
        stopCall(call, tag);
        return false;
    }
    const bool watching = call->watchingInterrupts;
    char* outerThread = call->thread;
    call->watchingInterrupts = waiting == 0;
    call->thread = structure;
    body(reinterpret_cast<VALUE>(arg));
    call->watchingInterrupts = watching;
    call->thread = outerThread;
    // Read afresh: a collection may have moved either Array.
    rb_ary_pop(interruptMasks(structure));
    queue = interruptQueue(structure);
    const long queued = RARRAY_LEN(queue);
    if (queued && (unseen || queued != waiting || RARRAY_AREF(queue, queued - 1) != lastWaiting)) {
        tag = throughGate(deliverDue, Qnil);
        if (tag) stopCall(call, tag);
    }
    RB_GC_GUARD(mask);
    RB_GC_GUARD(thread);
    return true;
}

bool deferInterrupts(VALUE (*body)(VALUE), void* arg) {
    if (RB_UNLIKELY(servingCutOffCall())) return false;
    CallState* call = callRoom.current;
    if (!call) {
        body(reinterpret_cast<VALUE>(arg));
        return true;
    }
    if (RB_LIKELY(threadInterruptsKnown())) return deferOnThread(call, body, arg);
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
    if (!call || !call->watchingInterrupts) return false;
    if (call->thread) return RARRAY_LEN(interruptQueue(call->thread)) > 0;
    return interruptQueued();
}
