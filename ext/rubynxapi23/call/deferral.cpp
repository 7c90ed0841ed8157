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
    return rb_block_call(rb_cThread, callRoom.ids.handleInterrupt, 1, &callRoom.reexamineMask, rubyCallback(noBlock),
                         Qnil);
}

namespace {
struct Push {
    VALUE masks;
    VALUE mask;
};

// A deferral on the thread's own stack of masks, from its start to its end.
struct ThreadDeferral {
    char* structure;
    VALUE mask;
    long waiting;
    VALUE lastWaiting;
    bool unseen;
    bool watching;
    char* outerThread;
    // Ours is on the stack already, left by the call's last conversion.
    bool found;
};
}  // namespace

static VALUE pushMask(VALUE data) {
    Push* push = reinterpret_cast<Push*>(data);
    return rb_ary_push(push->masks, push->mask);
}

// Ours is pushed on the thread's stack and popped as Thread.handle_interrupt
// would, at a fraction of the cost. Nothing longjmps between the two: every
// worker in the deferral passes the gate on its own. False when the call
// is stopped instead.
static bool beginOnThread(CallState* call, ThreadDeferral* d) {
    // A call stays on its thread: where its last conversion left the mask
    // is this thread's structure.
    d->structure = call->maskLeftOn ? call->maskLeftOn : threadStructure(rb_thread_current());
    VALUE masks = interruptMasks(d->structure);
    const bool left = call->maskLeftOn == d->structure;
    const long depth = RARRAY_LEN(masks) - (left ? 1 : 0);
    int tag = 0;
    d->mask = maskOverCaller(call, masks, depth, &tag);
    d->found = left && d->mask == RARRAY_AREF(masks, depth);
    if (!d->found) takeBackMask(call);
    call->maskLeftOn = nullptr;
    if (RB_UNLIKELY(tag)) {
        stopCall(call, tag);
        return false;
    }
    VALUE queue = interruptQueue(d->structure);
    d->waiting = RARRAY_LEN(queue);
    d->lastWaiting = d->waiting ? RARRAY_AREF(queue, d->waiting - 1) : Qundef;
    // One raised in but not yet looked at is looked at under our mask, and
    // may be held back by ours alone. Raised in means queued.
    d->unseen = d->waiting && rb_thread_interrupted(rb_thread_current());
    d->watching = call->watchingInterrupts;
    d->outerThread = call->thread;
    call->watchingInterrupts = d->waiting == 0;
    call->thread = d->structure;
    return true;
}

// The mask stays for the call's next conversion unless the queue changed:
// then it goes, and what the caller's masks let through is delivered.
static void endOnThread(CallState* call, ThreadDeferral* d, bool pushed) {
    call->watchingInterrupts = d->watching;
    call->thread = d->outerThread;
    if (pushed) call->maskLeftOn = d->structure;
    // Read afresh: a collection may have moved either Array.
    VALUE queue = interruptQueue(d->structure);
    const long queued = RARRAY_LEN(queue);
    if (queued && (d->unseen || queued != d->waiting || RARRAY_AREF(queue, queued - 1) != d->lastWaiting)) {
        const int tag = throughGate(deliverDue, Qnil);
        if (tag) stopCall(call, tag);
    }
    RB_GC_GUARD(d->mask);
}

static bool deferOnThread(CallState* call, VALUE (*body)(VALUE), void* arg) {
    ThreadDeferral d;
    if (!beginOnThread(call, &d)) return false;
    // Growing the stack may fail to allocate.
    Push push = {interruptMasks(d.structure), d.mask};
    int tag = 0;
    if (!d.found) rb_protect(pushMask, reinterpret_cast<VALUE>(&push), &tag);
    if (RB_UNLIKELY(tag)) {
        endOnThread(call, &d, false);
        stopCall(call, tag);
        return false;
    }
    body(reinterpret_cast<VALUE>(arg));
    endOnThread(call, &d, true);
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
    CallState* call = callRoom.current;
    // One worker: the mask is pushed inside its gate, under the gate's
    // protection.
    // (A call cut off is refused by callWorker, which pushes nothing.)
    if (RB_LIKELY(call && threadInterruptsKnown())) {
        ThreadDeferral d;
        if (!beginOnThread(call, &d)) return false;
        GateMask mask = {d.structure, d.mask, d.found};
        const bool ok = callWorker(worker, record, &mask);
        endOnThread(call, &d, mask.pushed);
        return ok;
    }
    DeferredWorker deferred = {worker, record, false};
    return deferInterrupts(deferredWorkerBody, &deferred) && deferred.ok;
}

bool interruptArrived() {
    CallState* call = callRoom.current;
    if (!call || !call->watchingInterrupts) return false;
    if (threadInterruptsKnown()) return RARRAY_LEN(interruptQueue(call->thread)) > 0;
    return interruptQueued();
}
