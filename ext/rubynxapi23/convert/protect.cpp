#include "protect.h"

// { StandardError => :never, ScriptError => :never, Timeout::Error =>
// :immediate }, by identity. Deferred are the exceptions that, met inside a
// conversion, would be taken for its own failure and swallowed: a
// Thread#raise of an error (RuntimeError by default) or an outer Timeout
// given such a class. Everything else is not deferred, so a conversion runs
// as plain Ruby: its own Timeouts fire inside it (Timeout::Error, or the
// interpreter-internal exception newer Timeouts raise), kill and Ctrl-C cut
// it short, and what escapes it is parked for the caller. The mask stays as
// narrow as the interpreter allows: it is per thread, so while it is in
// force a thread started by the conversion copies it, and the thread's
// other fibers run under it.
static VALUE deferErrors = Qnil;
// Timeout::Error once Timeout is loaded: its errors are the caller's.
static VALUE timeoutError = Qnil;
static ID handleInterruptId;
static ID pendingInterruptId;
static ID timeoutId;
static ID errorId;

static VALUE symbol(const char* name, long length) { return ID2SYM(rb_intern2(name, length)); }

static void buildMask() {
    VALUE mask = rb_hash_new();
    // A frozen mask that compares by identity is taken as it is; any other
    // is copied on every deferral by newer interpreters.
    rb_funcall(mask, rb_intern2("compare_by_identity", 19), 0);
    rb_hash_aset(mask, rb_eStandardError, symbol("never", 5));
    rb_hash_aset(mask, rb_eScriptError, symbol("never", 5));
    if (!NIL_P(timeoutError)) rb_hash_aset(mask, timeoutError, symbol("immediate", 9));
    rb_obj_freeze(mask);
    deferErrors = mask;
    rubyCodeRan();
}

void initInterruptDeferral() {
    handleInterruptId = rb_intern2("handle_interrupt", 16);
    pendingInterruptId = rb_intern2("pending_interrupt?", 18);
    timeoutId = rb_intern2("Timeout", 7);
    errorId = rb_intern2("Error", 5);
    rb_gc_register_address(&deferErrors);
    rb_gc_register_address(&timeoutError);
    buildMask();
}

// Looks for Timeout::Error without loading anything: an autoload that has
// not run yet means no Timeout error can exist.
static bool timeoutLoaded() {
    if (!NIL_P(timeoutError)) return true;
    if (!rb_const_defined_at(rb_cObject, timeoutId) || !NIL_P(rb_autoload_p(rb_cObject, timeoutId))) return false;
    VALUE timeout = rb_const_get_at(rb_cObject, timeoutId);
    if (!RB_TYPE_P(timeout, T_MODULE) || !rb_const_defined_at(timeout, errorId)) return false;
    VALUE error = rb_const_get_at(timeout, errorId);
    if (!RB_TYPE_P(error, T_CLASS)) return false;
    timeoutError = error;
    buildMask();
    return true;
}

// The conversion's own failure, to swallow: an error, but not a Timeout
// error, which is always someone's deadline running out around it.
static bool isConversionError(VALUE error) {
    if (!rb_obj_is_kind_of(error, rb_eStandardError) && !rb_obj_is_kind_of(error, rb_eScriptError)) return false;
    return !timeoutLoaded() || !rb_obj_is_kind_of(error, timeoutError);
}

bool runProtected(VALUE (*worker)(VALUE), void* record) {
    CallState* call = currentCall;
    if (call && call->pendingTag) return false;
    VALUE savedError = rb_errinfo();
    const int tag = runForCall(worker, reinterpret_cast<VALUE>(record));
    if (tag == 0) return true;
    // Without a call to hand it to, control flow cannot be delivered later
    // either; the engine only calls services inside runMethod.
    if ((tag == tagRaise && isConversionError(rb_errinfo())) || !parkOnCall(call, tag)) restoreErrorInfo(savedError);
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
    return rb_block_call(rb_cThread, handleInterruptId, 1, &deferErrors, runDeferredBody, data);
}

bool runDeferred(VALUE (*body)(VALUE), void* arg) {
    CallState* call = currentCall;
    if (!call) {
        body(reinterpret_cast<VALUE>(arg));
        return true;
    }
    // A Timeout loaded since the mask was made must not be deferred.
    timeoutLoaded();
    const bool watching = call->watchingInterrupts;
    call->watchingInterrupts = false;
    DeferredRun run = {body, reinterpret_cast<VALUE>(arg), false};
    // Every worker inside is protected on its own, so whatever reaches this
    // level was raised by handle_interrupt as it ended (an interrupt that
    // waited for the conversion: the call's to deliver, even a RuntimeError
    // from Thread#raise, which a worker would have swallowed) or met while
    // a call left inside was made to leave.
    const int tag = runForCall(enterDeferral, reinterpret_cast<VALUE>(&run));
    call->watchingInterrupts = watching;
    if (tag) parkOnCall(call, tag);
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
