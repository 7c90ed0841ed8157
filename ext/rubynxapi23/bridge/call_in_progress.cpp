#include "call_in_progress.h"

#include "../convert/outside_exceptions.h"

#ifdef RUBYNXAPI23_DEBUG
#include <ruby/debug.h>
#endif

CallState* currentCall = nullptr;
unsigned keptAnswers = 0;

// The fibers of calls cut off (see below), one entry a call, until that
// call returns. Such a fiber may be resumed later, inside its engine, while
// some other call is in progress: it judges by its own call's state, not by
// that other call's.
static VALUE cutOffFibers = Qnil;

static VALUE suspendedCallError = Qnil;
static ID raiseId;

int tagRaise;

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
static bool maskHasTimeout = false;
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
    maskHasTimeout = !NIL_P(timeoutError);
    if (maskHasTimeout) rb_hash_aset(mask, timeoutError, symbol("immediate", 9));
    rb_obj_freeze(mask);
    deferErrors = mask;
    rubyCodeRan();
}

// Looks for Timeout::Error without loading anything and without a method
// call: an autoload that has not run yet means no Timeout error can exist.
static bool timeoutLoaded() {
    if (!NIL_P(timeoutError)) return true;
    if (!rb_const_defined_at(rb_cObject, timeoutId) || !NIL_P(rb_autoload_p(rb_cObject, timeoutId))) return false;
    VALUE timeout = rb_const_get_at(rb_cObject, timeoutId);
    if (!RB_TYPE_P(timeout, T_MODULE) || !rb_const_defined_at(timeout, errorId)) return false;
    VALUE error = rb_const_get_at(timeout, errorId);
    if (!RB_TYPE_P(error, T_CLASS)) return false;
    timeoutError = error;
    return true;
}

// The mask names Timeout::Error once it is known. Making it calls a method,
// which can run Ruby code and deliver an interrupt: only at load and inside
// the gate.
static void refreshMask() {
    if (timeoutLoaded() && !maskHasTimeout) buildMask();
}


static VALUE raiseForTag(VALUE) {
    rb_raise(rb_eRuntimeError, "measuring the raise tag");
    return Qnil;
}

#ifdef RUBYNXAPI23_DEBUG
long openGates = 0;

static void methodCalled(rb_event_flag_t, VALUE, VALUE, ID id, VALUE klass) {
    if (currentCall && openGates == 0) {
        rb_bug("rubynxapi23: method %s called outside the gate while a call is in progress",
               id ? rb_id2name(id) : "?");
    }
    (void)klass;
}
#endif

void initCallInProgress() {
    raiseId = rb_intern2("raise", 5);
    // The interpreter's tag for a raised exception lives in a private
    // header; it is measured instead of copied.
    rb_protect(raiseForTag, Qnil, &tagRaise);
    rb_set_errinfo(Qnil);
    handleInterruptId = rb_intern2("handle_interrupt", 16);
    pendingInterruptId = rb_intern2("pending_interrupt?", 18);
    timeoutId = rb_intern2("Timeout", 7);
    errorId = rb_intern2("Error", 5);
    rb_gc_register_address(&deferErrors);
    rb_gc_register_address(&timeoutError);
    cutOffFibers = rb_ary_new();
    rb_gc_register_address(&cutOffFibers);
    timeoutLoaded();
    buildMask();
#ifdef RUBYNXAPI23_DEBUG
    rb_add_event_hook(methodCalled, RUBY_EVENT_CALL | RUBY_EVENT_C_CALL, Qnil);
#endif
    initOutsideExceptions();
}

void defineCallErrors(VALUE module) {
    /*
     * Document-class: RubyNxApi::SuspendedCallError
     *
     * Raised in a fiber that switched away while inside a RubyNxApi call
     * made from a conversion (a +to_s+ that resumed it), once the call it
     * entered from had to go on: the engine takes calls back only in the
     * reverse order of entering, so the suspended call is ended first. Not
     * a StandardError, so that a plain +rescue+ does not keep it inside.
     */
    suspendedCallError = rb_define_class_under(module, "SuspendedCallError", rb_eException);
    rb_gc_register_address(&suspendedCallError);
}

void restoreErrorInfo(VALUE saved) {
    bool restorable = NIL_P(saved) || (RB_TYPE_P(saved, T_OBJECT) && rb_obj_is_kind_of(saved, rb_eException));
    rb_set_errinfo(restorable ? saved : Qnil);
}

static VALUE raiseIntoFiber(VALUE fiber) {
    static const char message[] =
        "this fiber was suspended inside a RubyNxApi call, and the call it entered from had to return: "
        "calls leave the engine in the reverse order of entering";
    return rb_funcall(fiber, raiseId, 2, suspendedCallError, rb_str_new_cstr(message));
}

static VALUE ignoreError(VALUE, VALUE) { return Qnil; }

// True when this fiber runs a service for a call that was cut off, rather
// than for the call in progress (one it made, or the one it owns).
static bool servingCutOffCall() {
    if (RB_LIKELY(RARRAY_LEN(cutOffFibers) == 0)) return false;
    VALUE fiber = rb_fiber_current();
    CallState* call = currentCall;
    if (call && !call->holdsEngine && call->fiber == fiber) return false;
    if (engineOwnerNow().fiber == fiber) return false;
    for (long i = 0; i < RARRAY_LEN(cutOffFibers); ++i) {
        if (RARRAY_AREF(cutOffFibers, i) == fiber) return true;
    }
    return false;
}

static void forgetCutOffFiber(VALUE fiber) {
    for (long i = 0; i < RARRAY_LEN(cutOffFibers); ++i) {
        if (RARRAY_AREF(cutOffFibers, i) == fiber) {
            rb_ary_delete_at(cutOffFibers, i);
            return;
        }
    }
}

// What is still inside can no longer run Ruby code, and call is current
// again, so that its own conversions fail.
static VALUE cutOffCallsInside(VALUE arg) {
    CallState* call = reinterpret_cast<CallState*>(arg);
    if (currentCall == call) return Qnil;
    for (CallState* inside = currentCall; inside && inside != call; inside = inside->outer) {
        inside->pendingTag = cutOffTag;
        rb_ary_push(cutOffFibers, inside->fiber);
    }
    currentCall = call;
    return Qnil;
}

// Calls that entered from call's Ruby code and are still inside: each is
// nested, so its fiber is known, and it is suspended (this fiber runs).
// Raising into it unwinds its Ruby code; that call parks the exception,
// its engine returns, and it leaves. A fiber that rescues it and stays
// inside is asked again, a few times, before call fails with the same
// error; a kill or throw met on the way goes on to call as well. Run under
// the same protection as the Ruby code that left them inside: the oldest
// interpreters resume a fiber only there.
static VALUE endCallsLeftInside(VALUE arg) {
    CallState* call = reinterpret_cast<CallState*>(arg);
    for (int attempt = 0; currentCall != call; ++attempt) {
        if (attempt == 8) {
            cutOffCallsInside(arg);
            rb_raise(suspendedCallError,
                     "a fiber suspended inside the engine by this call's conversion would not leave it");
        }
        rb_rescue2(raiseIntoFiber, currentCall->fiber, ignoreError, Qnil, rb_eException, static_cast<VALUE>(0));
    }
    return Qnil;
}

static bool callsLeftInside(CallState* call) {
    // A call cut off from the engine has no calls of its own inside any
    // more, nor a place among the current ones.
    return RB_UNLIKELY(currentCall != call) && call && call->pendingTag != cutOffTag;
}

static VALUE endCallsLeftInsideOrCutOff(VALUE arg) {
    return rb_ensure(endCallsLeftInside, arg, cutOffCallsInside, arg);
}

namespace {
struct RubyCode {
    VALUE (*fn)(VALUE);
    VALUE arg;
    CallState* call;
};
}  // namespace

static VALUE runRubyCode(VALUE data) {
    RubyCode* code = reinterpret_cast<RubyCode*>(data);
    code->fn(code->arg);
    if (callsLeftInside(code->call)) endCallsLeftInsideOrCutOff(reinterpret_cast<VALUE>(code->call));
    return Qnil;
}

// The gate. Runs fn(arg) for the call in progress under rb_protect and
// returns the tag of what escaped it (0: nothing). Before, the call's fiber
// is named the engine's owner, so that whatever runs meanwhile (this
// fiber's Ruby code, another thread, a hook) sees who is inside; after, a
// call that entered from fn's Ruby code and is still inside (its fiber
// switched away inside the engine) is made to leave first, so the engine
// sees calls leave in the reverse order of entering.
static int runForCall(VALUE (*fn)(VALUE), VALUE arg) {
    CallState* call = currentCall;
    nameEngineOwner();
#ifdef RUBYNXAPI23_DEBUG
    ++openGates;
#endif
    RubyCode code = {fn, arg, call};
    int tag = 0;
    rb_protect(runRubyCode, reinterpret_cast<VALUE>(&code), &tag);
    rubyCodeRan();
    // fn raised, leaving calls inside.
    if (callsLeftInside(call)) {
        int stop = 0;
        rb_protect(endCallsLeftInsideOrCutOff, reinterpret_cast<VALUE>(call), &stop);
        rubyCodeRan();
        if (stop) tag = stop;
    }
#ifdef RUBYNXAPI23_DEBUG
    --openGates;
#endif
    return tag;
}

// call (the call in progress when the Ruby code began) delivers tag once
// the engine returns; with no call (a service used outside runMethod)
// there is nobody to deliver it to. Returns false then.
static bool parkOnCall(CallState* call, int tag) {
    if (!call) return false;
    // What was parked first wins: it is what the call met first.
    if (!call->pendingTag) call->pendingTag = tag;
    return true;
}

void openCall(CallState* call) {
    const bool holdsEngine = enterEngine();
    rubyCodeRan();
    call->pendingTag = 0;
    call->watchingInterrupts = false;
    call->holdsEngine = holdsEngine;
    call->outer = nullptr;
    if (RB_UNLIKELY(!holdsEngine)) {
        call->outer = currentCall;
        call->fiber = rb_fiber_current();
        call->outerOwner = engineOwnerNow();
        markEngineOwnerStale();
    }
    currentCall = call;
}

// Returns the tag of an exception raised by handing the engine on.
static int endCall(CallState* call) {
    currentCall = call->outer;
    if (RB_LIKELY(call->holdsEngine)) return leaveEngine();
    restoreEngineOwner(call->outerOwner);
    return 0;
}

// Ends a call with control flow parked on it and delivers what was parked.
[[noreturn]] __attribute__((noinline)) static void deliverParked(CallState* call) {
    const int tag = call->pendingTag;
    if (tag == cutOffTag) {
        // Its place and the calls around it may be gone: it touches nothing.
        forgetCutOffFiber(call->fiber);
        rb_raise(suspendedCallError, "this call was suspended inside the engine and could not be ended in order");
    }
    // A failed hand-over wake-up matters less than what the call carries.
    (void)endCall(call);
    rb_jump_tag(tag);
}

void closeCall(CallState* call) {
    if (RB_UNLIKELY(call->pendingTag)) deliverParked(call);
    const int handOver = endCall(call);
    if (RB_UNLIKELY(handOver)) rb_jump_tag(handOver);
}

__attribute__((noinline)) void leaveCall(int tag) {
    CallState* call = currentCall;
    if (call && !servingCutOffCall()) {
        if (call->pendingTag) tag = call->pendingTag;
        (void)endCall(call);
    }
    rb_jump_tag(tag);
}

// The conversion's own failure, to swallow: an error, but not a Timeout
// error, which is always someone's deadline running out around it.
static bool isConversionError(VALUE error) {
    if (!rb_obj_is_kind_of(error, rb_eStandardError) && !rb_obj_is_kind_of(error, rb_eScriptError)) return false;
    return !timeoutLoaded() || !rb_obj_is_kind_of(error, timeoutError);
}

namespace {
struct Origin {
    VALUE error;
    bool fromOutside;
};
}  // namespace

static VALUE findOrigin(VALUE arg) {
    Origin* origin = reinterpret_cast<Origin*>(arg);
    int tag = 0;
    origin->fromOutside = raisedIntoFiber(origin->error, &tag);
    if (tag) rb_jump_tag(tag);
    return Qnil;
}

// The error in $! is the conversion's own: no Timeout error, nor raised
// into its fiber from outside while it waited. Finding out runs Ruby code,
// so it passes the gate; an interrupt met meanwhile takes the error's
// place in $! and *tag.
static bool isOwnFailure(int* tag) {
    VALUE error = rb_errinfo();
    if (!isConversionError(error)) return false;
    Origin origin = {error, false};
    const int stop = runForCall(findOrigin, reinterpret_cast<VALUE>(&origin));
    if (stop) {
        *tag = stop;
        return false;
    }
    rb_set_errinfo(error);
    RB_GC_GUARD(error);
    return !origin.fromOutside;
}

bool runProtected(VALUE (*worker)(VALUE), void* record) {
    CallState* call = currentCall;
    if ((call && call->pendingTag) || servingCutOffCall()) return false;
    VALUE savedError = rb_errinfo();
    int tag = runForCall(worker, reinterpret_cast<VALUE>(record));
    if (tag == 0) return true;
    // Without a call to hand it to, control flow cannot be delivered later
    // either; the engine only calls services inside runMethod.
    if ((tag == tagRaise && isOwnFailure(&tag)) || !parkOnCall(call, tag)) restoreErrorInfo(savedError);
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
    (void)argc;
    (void)argv;
    (void)blockarg;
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

// Inside the gate: a Timeout loaded since the mask was made must not be
// deferred, nor one the caller defers itself (that stays deferred), and
// making or choosing the mask runs Ruby code. Without Timeout loaded there
// is nothing of the caller's to ask.
static VALUE enterDeferral(VALUE data) {
    refreshMask();
    VALUE mask = deferErrors;
    if (maskHasTimeout) {
        int tag = 0;
        mask = maskForCaller(deferErrors, timeoutError, &tag);
        if (tag) rb_jump_tag(tag);
    }
    VALUE result = rb_block_call(rb_cThread, handleInterruptId, 1, &mask, runDeferredBody, data);
    RB_GC_GUARD(mask);
    return result;
}

bool runDeferred(VALUE (*body)(VALUE), void* arg) {
    if (RB_UNLIKELY(servingCutOffCall())) return false;
    CallState* call = currentCall;
    if (!call) {
        body(reinterpret_cast<VALUE>(arg));
        return true;
    }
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

__attribute__((noinline)) void buildRefused(VALUE (*make)(VALUE), void* arg) {
    const int tag = runForCall(make, reinterpret_cast<VALUE>(arg));
    if (tag) leaveCall(tag);
}
