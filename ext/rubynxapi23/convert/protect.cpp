#include "protect.h"

#include "element_workers.h"

// The interpreter's tag for a raised exception. Its value has been the same
// in every interpreter since 1.8 but lives in a private header; every other
// tag (throw, fatal/kill, break...) is control flow to be passed on.
static const int tagRaise = 6;

// { fatal => :immediate, Integer => :immediate, Object => :never }: every
// exception sent by Thread#raise or Timeout waits. Two kinds may not: the
// interpreter's verdict that every thread is stuck (a conversion waiting
// for a thread that waits for the engine), and the end of a thread
// (Thread#kill, or the process exiting), which the interpreter queues as an
// Integer. Deferred, either would leave the process hanging on a
// conversion that never ends; delivered, each is control flow that the
// conversion parks for callMethod, like any other.
static VALUE deferEverything = Qnil;
static ID handleInterruptId;
static ID pendingInterruptId;

void initInterruptDeferral() {
    deferEverything = rb_hash_new();
    // Not a constant Ruby code can name; the C API reads it all the same.
    rb_hash_aset(deferEverything, rb_const_get(rb_cObject, rb_intern2("fatal", 5)),
                 ID2SYM(rb_intern2("immediate", 9)));
    rb_hash_aset(deferEverything, rb_cInteger, ID2SYM(rb_intern2("immediate", 9)));
    rb_hash_aset(deferEverything, rb_cObject, ID2SYM(rb_intern2("never", 5)));
    rb_obj_freeze(deferEverything);
    rb_gc_register_address(&deferEverything);
    handleInterruptId = rb_intern2("handle_interrupt", 16);
    pendingInterruptId = rb_intern2("pending_interrupt?", 18);
}

static bool isError(VALUE error) {
    return rb_obj_is_kind_of(error, rb_eStandardError) || rb_obj_is_kind_of(error, rb_eScriptError);
}

// rb_set_errinfo accepts only nil or an exception.
static void restoreErrorInfo(VALUE saved) {
    bool restorable = NIL_P(saved) || (RB_TYPE_P(saved, T_OBJECT) && rb_obj_is_kind_of(saved, rb_eException));
    rb_set_errinfo(restorable ? saved : Qnil);
}

bool runProtected(VALUE (*worker)(VALUE), void* record) {
    CallState* call = currentCall;
    if (call && call->pendingTag) return false;
    nameEngineOwner();
    VALUE savedError = rb_errinfo();
    int tag = 0;
    rb_protect(worker, reinterpret_cast<VALUE>(record), &tag);
    rubyCodeRan();
    // The worker may have run other fibers or nested calls.
    currentCall = call;
    if (tag == 0) return true;
    if ((tag == tagRaise && isError(rb_errinfo())) || !call) {
        // Without a call to hand it to, control flow cannot be delivered
        // later either; the engine only calls services inside runMethod.
        restoreErrorInfo(savedError);
    } else {
        // The interpreter keeps what it needs to resume in its error
        // record; callMethod jumps with the tag once the engine is done.
        call->pendingTag = tag;
    }
    RB_GC_GUARD(savedError);
    return false;
}

namespace {
struct DeferredRun {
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
    const bool queued = RTEST(rb_funcall(rb_cThread, pendingInterruptId, 0));
    rubyCodeRan();
    return queued;
}

static VALUE runDeferredBody(RB_BLOCK_CALL_FUNC_ARGLIST(, data)) {
    DeferredRun* run = reinterpret_cast<DeferredRun*>(data);
    // One queued already was deferred by the caller's own handle_interrupt
    // (or came before this conversion began); it is delivered all the same,
    // but is no sign that this conversion was hit. Asked in here: a method
    // call outside the deferral could itself deliver an interrupt (Ctrl-C)
    // and unwind through the engine.
    currentCall->watchingInterrupts = !interruptQueued();
    run->body(run->arg);
    run->finished = true;
    return Qnil;
}

static VALUE enterDeferral(VALUE data) {
    return rb_block_call(rb_cThread, handleInterruptId, 1, &deferEverything, runDeferredBody, data);
}

bool runDeferred(VALUE (*body)(VALUE), void* arg) {
    CallState* call = currentCall;
    if (!call) {
        body(reinterpret_cast<VALUE>(arg));
        return true;
    }
    nameEngineOwner();
    const bool watching = call->watchingInterrupts;
    call->watchingInterrupts = false;
    DeferredRun run = {body, reinterpret_cast<VALUE>(arg), false};
    int tag = 0;
    // Every worker inside is protected on its own, so whatever reaches this
    // rb_protect was raised by handle_interrupt as it ended: an interrupt
    // that waited for the conversion. It is the call's to deliver, even a
    // RuntimeError from Thread#raise, which a worker would have swallowed.
    rb_protect(enterDeferral, reinterpret_cast<VALUE>(&run), &tag);
    rubyCodeRan();
    currentCall = call;
    call->watchingInterrupts = watching;
    if (tag) call->pendingTag = tag;
    return run.finished;
}

namespace {
struct Conversion {
    VALUE (*worker)(VALUE);
    void* record;
    bool ok;
};
}  // namespace

static VALUE runConversionBody(VALUE arg) {
    Conversion* conversion = reinterpret_cast<Conversion*>(arg);
    conversion->ok = runProtected(conversion->worker, conversion->record);
    return Qnil;
}

bool runConversion(VALUE (*worker)(VALUE), void* record) {
    Conversion conversion = {worker, record, false};
    return runDeferred(runConversionBody, &conversion) && conversion.ok;
}

bool interruptArrived() {
    CallState* call = currentCall;
    return call && call->watchingInterrupts && interruptQueued();
}

static VALUE raiseNoMemory(VALUE) {
    rb_raise(rb_eNoMemError, "failed to allocate memory");
    return Qnil;
}

void failForMemory() {
    runProtected(raiseNoMemory, nullptr);
}
