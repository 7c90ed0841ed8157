#include "call/interrupt_mask.h"

#include "call/call_room.h"
#include "call/kept_answers.h"
#include "support/error_info.h"
#include "support/ruby_callbacks.h"
#include "support/ruby_values.h"

static void buildMask() {
    // A frozen mask that compares by identity is taken as it is; any other
    // is copied on every deferral by newer interpreters.
    VALUE mask = newIdentityHash();
    rb_hash_aset(mask, rb_eStandardError, symbolFor("never"));
    rb_hash_aset(mask, rb_eScriptError, symbolFor("never"));
    callRoom.maskHasTimeout = !NIL_P(callRoom.timeoutError);
    if (callRoom.maskHasTimeout) rb_hash_aset(mask, callRoom.timeoutError, symbolFor("immediate"));
    callRoom.deferErrors = rb_obj_freeze(mask);
    rubyCodeRan();
}

// Looks for Timeout::Error without loading anything and without a method
// call: an autoload that has not run yet means no Timeout error can exist.
static bool timeoutLoaded() {
    if (!NIL_P(callRoom.timeoutError)) return true;
    const ID timeoutId = callRoom.ids.timeout;
    if (!rb_const_defined_at(rb_cObject, timeoutId) || !NIL_P(rb_autoload_p(rb_cObject, timeoutId))) return false;
    VALUE timeout = rb_const_get_at(rb_cObject, timeoutId);
    if (!RB_TYPE_P(timeout, T_MODULE) || !rb_const_defined_at(timeout, callRoom.ids.error)) return false;
    VALUE error = rb_const_get_at(timeout, callRoom.ids.error);
    if (!RB_TYPE_P(error, T_CLASS)) return false;
    callRoom.timeoutError = error;
    return true;
}

bool isTimeoutError(VALUE error) {
    return timeoutLoaded() && rb_obj_is_kind_of(error, callRoom.timeoutError);
}

// A probe is raised as it is: its class's own exception method (which
// Thread#raise calls, and which may do anything) is not asked.
static VALUE probeItself(int, VALUE*, VALUE self) { return self; }

// Probes carry probeModule: a mask that lets only it through (drainMask)
// takes a probe out of the thread's queue and nothing else, not even one of
// the caller's own Timeout errors waiting there. (Thread.pending_interrupt?
// cannot be asked about a class: with one queued, 3.1 crashes.) probes maps
// an error class to its probe, by identity: making one (a singleton class
// for the module) costs more than raising it. Bounded, since it keeps the
// classes alive.
static void initProbes() {
    VALUE probeModule = rb_module_new();
    rb_define_method(probeModule, "exception", RUBY_METHOD_FUNC(probeItself), -1);
    callRoom.probeModule = probeModule;
    VALUE drainMask = newIdentityHash();
    rb_hash_aset(drainMask, rb_cObject, symbolFor("never"));
    rb_hash_aset(drainMask, probeModule, symbolFor("immediate"));
    callRoom.drainMask = rb_obj_freeze(drainMask);
    callRoom.probes = newIdentityHash();
}
constexpr long probesKept = 32;

void initInterruptMask() {
    timeoutLoaded();
    buildMask();
    initProbes();
}

// An exception of errorClass, made without running its initialize, with a
// backtrace of its own so that none is captured each time it is raised.
static VALUE makeProbe(VALUE errorClass) {
    VALUE probe = rb_hash_lookup2(callRoom.probes, errorClass, Qnil);
    if (!NIL_P(probe)) return probe;
    probe = rb_obj_alloc(errorClass);
    rb_funcall(probe, callRoom.ids.setBacktrace, 1, rb_ary_new());
    rb_extend_object(probe, callRoom.probeModule);
    if (RHASH_SIZE(callRoom.probes) >= probesKept) rb_hash_clear(callRoom.probes);
    rb_hash_aset(callRoom.probes, errorClass, probe);
    return probe;
}

static VALUE raiseIntoSelf(VALUE probe) { return rb_funcall(rb_thread_current(), callRoom.ids.raise, 1, probe); }

static VALUE checkInterrupts(RB_BLOCK_CALL_FUNC_ARGLIST(, )) {
    (void)argc;
    (void)argv;
    (void)blockarg;
    rb_thread_check_ints();
    return Qnil;
}

static VALUE drainProbe(VALUE) {
    return rb_block_call(rb_cThread, callRoom.ids.handleInterrupt, 1, &callRoom.drainMask, rubyCallback(checkInterrupts), Qnil);
}

// Whether the caller's masks hold back an exception of errorClass. One is
// raised into this thread: it arrives at once unless held back, and is
// then taken out of the queue again. An interrupt of someone else's that
// arrives instead is left in $! and *tag, for the caller.
static bool callerDefers(VALUE errorClass, int* tag) {
    // A class that cannot be made cannot be raised either.
    int unmade = 0;
    VALUE probe = rb_protect(makeProbe, errorClass, &unmade);
    if (unmade) {
        rb_set_errinfo(Qnil);
        return false;
    }
    int raised = 0;
    rb_protect(raiseIntoSelf, probe, &raised);
    const bool deferred = raised == 0;
    int foreign = raised && rb_errinfo() != probe ? raised : 0;
    VALUE foreignError = foreign ? rb_errinfo() : Qnil;
    if (deferred || foreign) {
        int drained = 0;
        rb_protect(drainProbe, Qnil, &drained);
        if (drained && rb_errinfo() != probe && !foreign) {
            foreign = drained;
            foreignError = rb_errinfo();
        }
    }
    *tag = foreign;
    // A kill's record is no exception, and rb_set_errinfo would raise on it.
    if (rb_errinfo() != foreignError) restoreErrorInfo(foreignError);
    RB_GC_GUARD(probe);
    RB_GC_GUARD(foreignError);
    return deferred;
}

namespace {
struct MaskQuery {
    VALUE mask;
    int tag;
};
}  // namespace

// Timeout::Error and every class under it: a caller's entry for any of
// them is narrower than ours for Timeout::Error. (Interpreters before 3.1
// cannot list subclasses: there only Timeout::Error itself is asked.)
static void collectFamily(VALUE errorClass, VALUE family) {
    rb_ary_push(family, errorClass);
    if (!rb_respond_to(errorClass, callRoom.ids.subclasses)) return;
    VALUE subclasses = rb_funcall(errorClass, callRoom.ids.subclasses, 0);
    if (!RB_TYPE_P(subclasses, T_ARRAY)) return;
    for (long i = 0; i < RARRAY_LEN(subclasses); ++i) collectFamily(RARRAY_AREF(subclasses, i), family);
    RB_GC_GUARD(subclasses);
}

static VALUE buildMaskForCaller(VALUE arg) {
    MaskQuery* query = reinterpret_cast<MaskQuery*>(arg);
    VALUE family = rb_ary_new();
    collectFamily(callRoom.timeoutError, family);
    VALUE deferred = Qnil;
    for (long i = 0; i < RARRAY_LEN(family); ++i) {
        VALUE errorClass = RARRAY_AREF(family, i);
        int tag = 0;
        const bool held = callerDefers(errorClass, &tag);
        if (tag) {
            query->tag = tag;
            return Qnil;
        }
        if (!held) continue;
        if (NIL_P(deferred)) deferred = rb_hash_dup(callRoom.deferErrors);
        rb_hash_aset(deferred, errorClass, symbolFor("never"));
    }
    RB_GC_GUARD(family);
    if (!NIL_P(deferred)) query->mask = rb_obj_freeze(deferred);
    return Qnil;
}

// Called outside any deferral of ours. An interrupt that comes meanwhile
// stays in $! for the call to deliver.
static VALUE maskForCaller(int* tag) {
    VALUE savedError = rb_errinfo();
    MaskQuery query = {callRoom.deferErrors, 0};
    rb_protect(buildMaskForCaller, reinterpret_cast<VALUE>(&query), tag);
    if (!*tag) *tag = query.tag;
    if (!*tag && rb_errinfo() != savedError) restoreErrorInfo(savedError);
    RB_GC_GUARD(savedError);
    return query.mask;
}

VALUE maskForConversion() {
    if (timeoutLoaded() && !callRoom.maskHasTimeout) buildMask();
    // Without Timeout loaded there is nothing of the caller's to ask.
    if (!callRoom.maskHasTimeout) return callRoom.deferErrors;
    int tag = 0;
    VALUE mask = maskForCaller(&tag);
    if (tag) rb_jump_tag(tag);
    return mask;
}
