#include "call/left_inside.h"

#include "lock/engine_lock.h"
#include "support/ruby_callbacks.h"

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
    callRoom.suspendedCallError = rb_define_class_under(module, "SuspendedCallError", rb_eException);
}

static VALUE raiseIntoFiber(VALUE fiber) {
    static const char message[] =
        "this fiber was suspended inside a RubyNxApi call, and the call it entered from had to return: "
        "calls leave the engine in the reverse order of entering";
    return rb_funcall(fiber, callRoom.ids.raise, 2, callRoom.suspendedCallError, rb_str_new_cstr(message));
}

static VALUE ignoreError(VALUE, VALUE) { return Qnil; }

// A cut-off call's fiber may be resumed later, inside its engine, while
// some other call is in progress: it judges by its own call's state, not
// by that other call's.
bool servingCutOffCall() {
    VALUE fibers = callRoom.cutOffFibers;
    if (RB_LIKELY(RARRAY_LEN(fibers) == 0)) return false;
    VALUE fiber = rb_fiber_current();
    CallState* call = callRoom.current;
    if (call && !call->holdsEngine && call->fiber == fiber) return false;
    if (engineOwnerNow().fiber == fiber) return false;
    for (long i = 0; i < RARRAY_LEN(fibers); ++i) {
        if (RARRAY_AREF(fibers, i) == fiber) return true;
    }
    return false;
}

void endCutOffCall(CallState* call) {
    VALUE fibers = callRoom.cutOffFibers;
    for (long i = 0; i < RARRAY_LEN(fibers); ++i) {
        if (RARRAY_AREF(fibers, i) == call->fiber) {
            rb_ary_delete_at(fibers, i);
            break;
        }
    }
    rb_raise(callRoom.suspendedCallError, "this call was suspended inside the engine and could not be ended in order");
}

// What is still inside can no longer run Ruby code, and call is current
// again, so that its own conversions fail.
static VALUE cutOffCallsInside(VALUE arg) {
    CallState* call = reinterpret_cast<CallState*>(arg);
    if (callRoom.current == call) return Qnil;
    for (CallState* inside = callRoom.current; inside && inside != call; inside = inside->outer) {
        inside->stop = stopCutOff;
        rb_ary_push(callRoom.cutOffFibers, inside->fiber);
    }
    callRoom.current = call;
    return Qnil;
}

// Each call still inside is nested, so its fiber is known, and it is
// suspended (this fiber runs). Raising into it unwinds its Ruby code; that
// call stops with the exception, its engine returns, and it leaves. A
// fiber that rescues it and stays inside is asked again, a few times,
// before call fails with the same error; a kill or throw met on the way
// goes on to call as well. Run under the same protection as the Ruby code
// that left them inside: the oldest interpreters resume a fiber only there.
static VALUE raiseUntilLeft(VALUE arg) {
    CallState* call = reinterpret_cast<CallState*>(arg);
    for (int attempt = 0; callRoom.current != call; ++attempt) {
        if (attempt == 8) {
            cutOffCallsInside(arg);
            rb_raise(callRoom.suspendedCallError,
                     "a fiber suspended inside the engine by this call's conversion would not leave it");
        }
        rb_rescue2(rubyCallback(raiseIntoFiber), callRoom.current->fiber, rubyCallback(ignoreError), Qnil, rb_eException,
                   static_cast<VALUE>(0));
    }
    return Qnil;
}

VALUE endCallsLeftInside(VALUE call) { return rb_ensure(rubyCallback(raiseUntilLeft), call, rubyCallback(cutOffCallsInside), call); }
