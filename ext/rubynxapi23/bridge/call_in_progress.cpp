#include "call_in_progress.h"

CallState* currentCall = nullptr;
unsigned keptAnswers = 0;

static VALUE suspendedCallError = Qnil;
static ID raiseId;

int tagRaise;

static VALUE raiseForTag(VALUE) {
    rb_raise(rb_eRuntimeError, "measuring the raise tag");
    return Qnil;
}

void initCallInProgress() {
    raiseId = rb_intern2("raise", 5);
    // The interpreter's tag for a raised exception lives in a private
    // header; it is measured instead of copied.
    rb_protect(raiseForTag, Qnil, &tagRaise);
    rb_set_errinfo(Qnil);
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

// What is still inside can no longer run Ruby code, and call is current
// again, so that its own conversions fail.
static VALUE cutOffCallsInside(VALUE arg) {
    CallState* call = reinterpret_cast<CallState*>(arg);
    if (currentCall == call) return Qnil;
    for (CallState* inside = currentCall; inside && inside != call; inside = inside->outer) {
        inside->pendingTag = cutOffTag;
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

int runForCall(VALUE (*fn)(VALUE), VALUE arg) {
    CallState* call = currentCall;
    nameEngineOwner();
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
    return tag;
}

bool parkOnCall(CallState* call, int tag) {
    if (!call) return false;
    // What was parked first wins: it is what the call met first.
    if (!call->pendingTag) call->pendingTag = tag;
    return true;
}

static void endCall(CallState* call) {
    const int tag = finishCall(call, call->outer, call->holdsEngine);
    // A failed hand-over wake-up matters less than what the call carries.
    (void)tag;
}

void deliverParked(CallState* call) {
    const int tag = call->pendingTag;
    if (tag == cutOffTag) {
        // Its place and the calls around it may be gone: it touches nothing.
        rb_raise(suspendedCallError, "this call was suspended inside the engine and could not be ended in order");
    }
    endCall(call);
    rb_jump_tag(tag);
}

void leaveCall(int tag) {
    CallState* call = currentCall;
    if (call) {
        if (call->pendingTag) tag = call->pendingTag;
        endCall(call);
    }
    rb_jump_tag(tag);
}
