#include "protect.h"

// The interpreter's tag for a raised exception. Its value has been the same
// in every interpreter since 1.8 but lives in a private header; every other
// tag (throw, fatal/kill, break...) is control flow to be passed on.
static const int tagRaise = 6;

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
    VALUE savedError = rb_errinfo();
    int tag = 0;
    rb_protect(worker, reinterpret_cast<VALUE>(record), &tag);
    // The worker may have run other threads, fibers or nested calls.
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

static VALUE raiseNoMemory(VALUE) {
    rb_raise(rb_eNoMemError, "failed to allocate memory");
    return Qnil;
}

void failForMemory() {
    runProtected(raiseNoMemory, nullptr);
}
