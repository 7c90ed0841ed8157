#include "call_in_progress.h"

CallState* currentCall = nullptr;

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

static VALUE raiseGiveUp(VALUE) {
    rb_raise(suspendedCallError, "a fiber suspended inside the engine by this call's conversion would not leave it");
    return Qnil;
}

// Calls that entered from call's Ruby code and are still inside: each is
// nested, so its fiber is known, and it is suspended (this fiber runs).
// Raising into it unwinds its Ruby code; that call parks the exception,
// its engine returns, and it leaves. A fiber that rescues it and stays
// inside is asked again, a few times. Returns 0 once they are all out;
// otherwise the tag (with the error record) that ends call's conversion
// instead: a kill or throw met on the way, or the refusal to leave. What
// is still inside then runs no more Ruby code.
static int endCallsLeftInside(CallState* call) {
    VALUE saved = rb_errinfo();
    int stop = 0;
    for (int attempt = 0; currentCall != call; ++attempt) {
        if (attempt == 8) {
            rb_protect(raiseGiveUp, Qnil, &stop);
            break;
        }
        int tag = 0;
        rb_protect(raiseIntoFiber, currentCall->fiber, &tag);
        if (tag && tag != tagRaise) {
            stop = tag;
            break;
        }
    }
    if (!stop) {
        restoreErrorInfo(saved);
        return 0;
    }
    for (CallState* inside = currentCall; inside && inside != call; inside = inside->outer) {
        inside->pendingTag = cutOffTag;
    }
    currentCall = call;
    RB_GC_GUARD(saved);
    return stop;
}

int runForCall(VALUE (*fn)(VALUE), VALUE arg) {
    CallState* call = currentCall;
    nameEngineOwner();
    int tag = 0;
    rb_protect(fn, arg, &tag);
    // A call cut off from the engine (see below) has no calls of its own
    // inside any more, nor a place among the current ones.
    if (RB_UNLIKELY(currentCall != call) && !(call && call->pendingTag == cutOffTag)) {
        const int stop = endCallsLeftInside(call);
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
