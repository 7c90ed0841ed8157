#include "call/gate.h"

#include "call/error_origin.h"
#include "call/kept_answers.h"
#include "call/left_inside.h"
#include "support/error_info.h"

#ifdef RUBYNXAPI23_DEBUG
#include <ruby/debug.h>

static void methodCalled(rb_event_flag_t, VALUE, VALUE, ID id, VALUE) {
    if (callRoom.current && callRoom.openGates == 0) {
        rb_bug("rubynxapi23: method %s called outside the gate while a call is in progress",
               id ? rb_id2name(id) : "?");
    }
}
#endif

void initGate() {
#ifdef RUBYNXAPI23_DEBUG
    rb_add_event_hook(methodCalled, RUBY_EVENT_CALL | RUBY_EVENT_C_CALL, Qnil);
#endif
}

namespace {
struct RubyCode {
    VALUE (*fn)(VALUE);
    VALUE arg;
    CallState* call;
    GateMask* mask;
};
}  // namespace

static VALUE gateBody(VALUE data) {
    RubyCode* code = reinterpret_cast<RubyCode*>(data);
    if (code->mask && !code->mask->pushed) {
        rb_ary_push(interruptMasks(code->mask->thread), code->mask->mask);
        code->mask->pushed = true;
    }
    code->fn(code->arg);
    if (callsLeftInside(code->call)) endCallsLeftInside(reinterpret_cast<VALUE>(code->call));
    return Qnil;
}

// Before: the call's fiber is named the engine's owner, so that whatever
// runs meanwhile (this fiber's Ruby code, another thread, a hook) sees who
// is inside. After: a call that entered from fn's Ruby code and is still
// inside (its fiber switched away inside the engine) is made to leave
// first, so the engine sees calls leave in the reverse order of entering.
int throughGate(VALUE (*fn)(VALUE), VALUE arg, GateMask* mask) {
    CallState* call = callRoom.current;
    takeBackMask(call);
    nameEngineOwner();
    gateOpened();
    RubyCode code = {fn, arg, call, mask};
    int tag = 0;
    rb_protect(gateBody, reinterpret_cast<VALUE>(&code), &tag);
    rubyCodeRan();
    // fn raised, leaving calls inside.
    if (callsLeftInside(call)) {
        int stop = 0;
        rb_protect(endCallsLeftInside, reinterpret_cast<VALUE>(call), &stop);
        rubyCodeRan();
        if (stop) tag = stop;
    }
    gateClosed();
    return tag;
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

// The error in $! is the conversion's own: a conversion error not raised
// into its fiber from outside while it waited. Finding out runs Ruby code,
// so it passes the gate; an interrupt met meanwhile takes the error's
// place in $! and *tag.
static bool isOwnFailure(int* tag) {
    VALUE error = rb_errinfo();
    if (!isConversionError(error)) return false;
    Origin origin = {error, false};
    const int stop = throughGate(findOrigin, reinterpret_cast<VALUE>(&origin));
    if (stop) {
        *tag = stop;
        return false;
    }
    rb_set_errinfo(error);
    RB_GC_GUARD(error);
    return !origin.fromOutside;
}

bool callWorker(VALUE (*worker)(VALUE), void* record, GateMask* mask) {
    CallState* call = callRoom.current;
    if ((call && call->stop) || servingCutOffCall()) return false;
    VALUE savedError = rb_errinfo();
    int tag = throughGate(worker, reinterpret_cast<VALUE>(record), mask);
    if (tag == 0) return true;
    // Without a call to hand it to, control flow cannot be delivered later
    // either; the engine only calls services inside runMethod.
    if ((tag == callRoom.raiseTag && isOwnFailure(&tag)) || !stopCall(call, tag)) restoreErrorInfo(savedError);
    RB_GC_GUARD(savedError);
    return false;
}

static VALUE raiseNoMemory(VALUE) {
    rb_raise(rb_eNoMemError, "failed to allocate memory");
    return Qnil;
}

void failForMemory() {
    callWorker(raiseNoMemory, nullptr);
}

__attribute__((noinline)) void buildRefused(VALUE (*make)(VALUE), void* arg) {
    const int tag = throughGate(make, reinterpret_cast<VALUE>(arg));
    if (tag) leaveCall(tag);
}
