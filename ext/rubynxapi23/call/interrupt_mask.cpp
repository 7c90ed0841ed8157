#include "call/interrupt_mask.h"

#include "call/call_room.h"
#include "call/kept_answers.h"
#include "support/error_info.h"
#include "support/ruby_callbacks.h"
#include "support/ruby_values.h"
#include "support/thread_interrupts.h"

// Runs no method: made again inside a conversion's deferral, where no Ruby
// code may run outside the gate. A copy of a Hash by identity compares by
// identity too, unless it is empty.
static void buildMask() {
    callRoom.maskHasTimeout = !NIL_P(callRoom.timeoutError);
    if (!callRoom.maskHasTimeout) {
        callRoom.deferErrors = callRoom.baseMask;
        return;
    }
    VALUE mask = rb_hash_dup(callRoom.baseMask);
    rb_hash_aset(mask, callRoom.timeoutError, symbolFor("immediate"));
    callRoom.deferErrors = rb_obj_freeze(mask);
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
    VALUE reexamineMask = newIdentityHash();
    rb_hash_aset(reexamineMask, probeModule, symbolFor("never"));
    callRoom.reexamineMask = rb_obj_freeze(reexamineMask);
    callRoom.probes = newIdentityHash();
}
constexpr long probesKept = 32;

void initInterruptMask() {
    callRoom.loadedFeatures = rb_gv_get("$LOADED_FEATURES");
    // A frozen mask that compares by identity is taken as it is; any other
    // is copied on every deferral by newer interpreters.
    VALUE base = newIdentityHash();
    rb_hash_aset(base, rb_eStandardError, symbolFor("never"));
    rb_hash_aset(base, rb_eScriptError, symbolFor("never"));
    callRoom.baseMask = rb_obj_freeze(base);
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

static VALUE drainProbe(VALUE) {
    return rb_block_call(rb_cThread, callRoom.ids.handleInterrupt, 1, &callRoom.drainMask,
                         rubyCallback(checkInterruptsInBlock), Qnil);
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
    // Every class asked about gets the caller's answer: one the caller
    // lets through under one it holds back must not find the held one's
    // entry as its nearest.
    VALUE deferred = rb_hash_dup(callRoom.deferErrors);
    bool anyHeld = false;
    for (long i = 0; i < RARRAY_LEN(family); ++i) {
        VALUE errorClass = RARRAY_AREF(family, i);
        int tag = 0;
        const bool held = callerDefers(errorClass, &tag);
        if (tag) {
            query->tag = tag;
            return Qnil;
        }
        anyHeld = anyHeld || held;
        rb_hash_aset(deferred, errorClass, held ? symbolFor("never") : symbolFor("immediate"));
    }
    RB_GC_GUARD(family);
    if (anyHeld) query->mask = rb_obj_freeze(deferred);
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

namespace {
struct CallerMasks {
    VALUE masks;
    long depth;
    VALUE family;
    VALUE mask;
};
}  // namespace

static VALUE asDeferral(VALUE verdict) {
    return verdict == symbolFor("immediate") ? verdict : symbolFor("never");
}

// What the caller's masks, innermost first, say of errorClass, as the
// interpreter reads them: the first mask naming any of its ancestors
// decides, by the nearest one it names; a mask of Exception alone is kept
// as its bare verdict by newer interpreters, and decides for every class.
// Deferred (:never, :on_blocking) stays deferred; anything else arrives at
// once.
static VALUE callerVerdict(const CallerMasks* caller, VALUE errorClass) {
    VALUE ancestors = rb_mod_ancestors(errorClass);
    for (long i = caller->depth - 1; i >= 0; --i) {
        VALUE mask = RARRAY_AREF(caller->masks, i);
        if (RB_SYMBOL_P(mask)) return asDeferral(mask);
        if (!RB_TYPE_P(mask, T_HASH)) continue;
        for (long k = 0; k < RARRAY_LEN(ancestors); ++k) {
            VALUE verdict = rb_hash_lookup2(mask, RARRAY_AREF(ancestors, k), Qundef);
            if (verdict == Qundef) continue;
            RB_GC_GUARD(ancestors);
            return asDeferral(verdict);
        }
    }
    RB_GC_GUARD(ancestors);
    return symbolFor("immediate");
}

static int collectFamilyKey(VALUE key, VALUE, VALUE data) {
    CallerMasks* caller = reinterpret_cast<CallerMasks*>(data);
    if (RB_TYPE_P(key, T_CLASS) && key != callRoom.timeoutError &&
        rb_class_inherited_p(key, callRoom.timeoutError) == Qtrue) {
        rb_ary_push(caller->family, key);
    }
    return ST_CONTINUE;
}

// Ours, with Timeout::Error and every subclass of it that a caller's mask
// names given the caller's own verdict: a class under Timeout::Error finds
// its nearest named ancestor here, and the caller's verdict for that one is
// the caller's for it. Costs what the caller's masks hold, not what
// Timeout::Error has under it.
static VALUE buildMaskOverCaller(VALUE data) {
    CallerMasks* caller = reinterpret_cast<CallerMasks*>(data);
    caller->family = rb_ary_new();
    for (long i = 0; i < caller->depth; ++i) {
        VALUE mask = RARRAY_AREF(caller->masks, i);
        if (RB_TYPE_P(mask, T_HASH)) rb_hash_foreach(mask, rubyCallback(collectFamilyKey), data);
    }
    VALUE verdict = callerVerdict(caller, callRoom.timeoutError);
    if (verdict == symbolFor("immediate") && RARRAY_LEN(caller->family) == 0) return Qnil;
    VALUE mask = rb_hash_dup(callRoom.deferErrors);
    rb_hash_aset(mask, callRoom.timeoutError, verdict);
    for (long i = 0; i < RARRAY_LEN(caller->family); ++i) {
        VALUE errorClass = RARRAY_AREF(caller->family, i);
        rb_hash_aset(mask, errorClass, callerVerdict(caller, errorClass));
    }
    caller->mask = rb_obj_freeze(mask);
    return Qnil;
}

VALUE learnMaskOverCaller(CallState* call, VALUE masks, long depth, int* tag) {
    // Asked once a call, and again once a feature is loaded: a Timeout
    // that comes in the middle of a call comes by a require.
    if (RB_UNLIKELY(!callRoom.maskHasTimeout)) {
        const long features = RARRAY_LEN(callRoom.loadedFeatures);
        if (call->featuresSeen != features + 1) {
            call->featuresSeen = features + 1;
            if (timeoutLoaded()) buildMask();
        }
    }
    if (!callRoom.maskHasTimeout || depth == 0) return callRoom.deferErrors;
    VALUE top = RARRAY_AREF(masks, depth - 1);
    if (call->mask && call->masksDepth == depth && call->masksTop == top) return call->mask;
    CallerMasks caller = {masks, depth, Qnil, callRoom.deferErrors};
    rb_protect(buildMaskOverCaller, reinterpret_cast<VALUE>(&caller), tag);
    if (*tag) return Qundef;
    call->mask = caller.mask;
    call->masksDepth = depth;
    call->masksTop = top;
    RB_GC_GUARD(masks);
    return caller.mask;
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
