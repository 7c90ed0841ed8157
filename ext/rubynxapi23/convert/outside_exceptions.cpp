#include "outside_exceptions.h"

#include "call_in_progress.h"

#ifdef HAVE_RUBY_FIBER_SCHEDULER_H
#include <ruby/fiber/scheduler.h>
#endif

#include <cstring>

static ID backtraceLocationsId;
static ID baseLabelId;
static ID labelId;
static ID linenoId;
static ID pathId;
static ID methodId;
static ID sourceLocationId;
static ID subclassesId;
static ID raiseId;
static ID setBacktraceId;
static ID handleInterruptId;
static VALUE fiberError = Qnil;

static void initProbes();

// The hooks in which a scheduler suspends the fiber that called it; a
// scheduler's timeout or stop arrives in one of them.
static const char* const suspendingHooks[] = {
    "kernel_sleep", "io_wait", "block", "io_read", "io_write", "io_pread", "io_pwrite",
    "io_select", "process_wait", "address_resolve", "blocking_operation_wait",
};

void initOutsideExceptions() {
    backtraceLocationsId = rb_intern2("backtrace_locations", 19);
    baseLabelId = rb_intern2("base_label", 10);
    labelId = rb_intern2("label", 5);
    linenoId = rb_intern2("lineno", 6);
    pathId = rb_intern2("path", 4);
    methodId = rb_intern2("method", 6);
    sourceLocationId = rb_intern2("source_location", 15);
    subclassesId = rb_intern2("subclasses", 10);
    raiseId = rb_intern2("raise", 5);
    setBacktraceId = rb_intern2("set_backtrace", 13);
    handleInterruptId = rb_intern2("handle_interrupt", 16);
    fiberError = rb_path2class("FiberError");
    rb_gc_register_address(&fiberError);
    initProbes();
}

// A method's name as a location gives it: newer interpreters may prefix
// the owner ("Scheduler#kernel_sleep").
static VALUE methodName(VALUE location) {
    VALUE label = rb_funcall(location, baseLabelId, 0);
    if (!RB_TYPE_P(label, T_STRING)) return Qnil;
    const char* text = RSTRING_PTR(label);
    long length = RSTRING_LEN(label);
    for (long i = length; i > 0; --i) {
        if (text[i - 1] == '#' || text[i - 1] == '.') return rb_str_new(text + i, length - i);
    }
    return label;
}

static bool named(VALUE name, const char* expected) {
    if (!RB_TYPE_P(name, T_STRING)) return false;
    const long length = static_cast<long>(std::strlen(expected));
    return RSTRING_LEN(name) == length && std::memcmp(RSTRING_PTR(name), expected, length) == 0;
}

// The frame is the scheduler's own hook: the name matches, and so does
// the file, for a hook written in Ruby (a method of the conversion's own
// called "block" is not one).
static bool inSchedulerHook(VALUE scheduler, VALUE location, VALUE name) {
    for (const char* hook : suspendingHooks) {
        if (!named(name, hook)) continue;
        // A hook the scheduler lacks is not where the frame came from.
        const ID hookId = rb_intern(hook);
        if (!rb_obj_respond_to(scheduler, hookId, 1)) return false;
        VALUE method = rb_funcall(scheduler, methodId, 1, ID2SYM(hookId));
        VALUE source = rb_funcall(method, sourceLocationId, 0);
        if (!RB_TYPE_P(source, T_ARRAY) || RARRAY_LEN(source) == 0) return true;
        return rb_str_equal(RARRAY_AREF(source, 0), rb_funcall(location, pathId, 0)) == Qtrue;
    }
    return false;
}

// The top frame is Fiber.yield or Fiber#transfer itself: a method of the
// interpreter's C code, whose frame reports the place it was called from,
// as the frame below it does. (A Ruby method of the same name reports a
// line of its own body.) Newer interpreters name the class too.
static bool raisedFromFiberSwitch(VALUE locations) {
    if (RARRAY_LEN(locations) < 2) return false;
    VALUE top = RARRAY_AREF(locations, 0);
    VALUE label = rb_funcall(top, labelId, 0);
    if (!named(label, "yield") && !named(label, "transfer") && !named(label, "Fiber.yield") &&
        !named(label, "Fiber#transfer")) {
        return false;
    }
    VALUE caller = RARRAY_AREF(locations, 1);
    return rb_equal(rb_funcall(top, linenoId, 0), rb_funcall(caller, linenoId, 0)) &&
           rb_equal(rb_funcall(top, pathId, 0), rb_funcall(caller, pathId, 0));
}

static VALUE currentScheduler() {
#ifdef HAVE_RUBY_FIBER_SCHEDULER_H
    return rb_fiber_scheduler_current();
#else
    return Qnil;
#endif
}

static VALUE classify(VALUE error) {
    VALUE locations = rb_funcall(error, backtraceLocationsId, 0);
    if (!RB_TYPE_P(locations, T_ARRAY)) return Qfalse;
    // Only the frames above the conversion's start count, and only when the
    // exception was raised on this fiber's stack: the frames below are the
    // caller's, the same as now.
    const long inside = RARRAY_LEN(locations) - RARRAY_LEN(rb_make_backtrace());
    if (inside <= 0) return Qfalse;
    // Fiber.yield or Fiber#transfer returned by raising: resumed with an
    // exception. Those two raise nothing of their own but FiberError.
    if (raisedFromFiberSwitch(locations) && !rb_obj_is_kind_of(error, fiberError)) return Qtrue;
    VALUE scheduler = currentScheduler();
    if (NIL_P(scheduler)) return Qfalse;
    for (long i = 0; i < inside && i < RARRAY_LEN(locations); ++i) {
        VALUE location = RARRAY_AREF(locations, i);
        VALUE name = methodName(location);
        if (!NIL_P(name) && inSchedulerHook(scheduler, location, name)) return Qtrue;
    }
    RB_GC_GUARD(locations);
    return Qfalse;
}

bool raisedIntoFiber(VALUE error, int* tag) {
    *tag = 0;
    VALUE raised = rb_protect(classify, error, tag);
    return !*tag && RTEST(raised);
}

// Probes carry this module: a mask that lets only it through takes a probe
// out of the thread's queue and nothing else, not even one of the caller's
// own Timeout errors waiting there. (Thread.pending_interrupt? cannot be
// asked about a class: with one queued, 3.1 crashes.)
static VALUE probeModule = Qnil;
static VALUE drainMask = Qnil;
// Error class => its probe, by identity: making one (a singleton class for
// the module) costs more than raising it. Bounded, since it keeps the
// classes alive.
static VALUE probes = Qnil;
constexpr long probesKept = 32;

// A probe is raised as it is: its class's own exception method (which
// Thread#raise calls, and which may do anything) is not asked.
static VALUE probeItself(int, VALUE*, VALUE self) { return self; }

static void initProbes() {
    probeModule = rb_module_new();
    rb_define_method(probeModule, "exception", RUBY_METHOD_FUNC(probeItself), -1);
    rb_gc_register_address(&probeModule);
    drainMask = rb_hash_new();
    rb_funcall(drainMask, rb_intern2("compare_by_identity", 19), 0);
    rb_hash_aset(drainMask, rb_cObject, ID2SYM(rb_intern2("never", 5)));
    rb_hash_aset(drainMask, probeModule, ID2SYM(rb_intern2("immediate", 9)));
    rb_obj_freeze(drainMask);
    rb_gc_register_address(&drainMask);
    probes = rb_hash_new();
    rb_funcall(probes, rb_intern2("compare_by_identity", 19), 0);
    rb_gc_register_address(&probes);
}

// An exception of errorClass, made without running its initialize, with a
// backtrace of its own so that none is captured each time it is raised.
static VALUE makeProbe(VALUE errorClass) {
    VALUE probe = rb_hash_lookup2(probes, errorClass, Qnil);
    if (!NIL_P(probe)) return probe;
    probe = rb_obj_alloc(errorClass);
    rb_funcall(probe, setBacktraceId, 1, rb_ary_new());
    rb_extend_object(probe, probeModule);
    if (RHASH_SIZE(probes) >= probesKept) rb_hash_clear(probes);
    rb_hash_aset(probes, errorClass, probe);
    return probe;
}

static VALUE raiseIntoSelf(VALUE probe) { return rb_funcall(rb_thread_current(), raiseId, 1, probe); }

static VALUE checkInterrupts(RB_BLOCK_CALL_FUNC_ARGLIST(, )) {
    (void)argc;
    (void)argv;
    (void)blockarg;
    rb_thread_check_ints();
    return Qnil;
}

static VALUE drainProbe(VALUE) {
    return rb_block_call(rb_cThread, handleInterruptId, 1, &drainMask, checkInterrupts, Qnil);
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
    VALUE ownMask;
    VALUE timeoutError;
    VALUE mask;
    int tag;
};
}  // namespace

// Timeout::Error and every class under it: a caller's entry for any of
// them is narrower than ours for Timeout::Error. (Interpreters before 3.1
// cannot list subclasses: there only Timeout::Error itself is asked.)
static void collectFamily(VALUE errorClass, VALUE family) {
    rb_ary_push(family, errorClass);
    if (!rb_respond_to(errorClass, subclassesId)) return;
    VALUE subclasses = rb_funcall(errorClass, subclassesId, 0);
    if (!RB_TYPE_P(subclasses, T_ARRAY)) return;
    for (long i = 0; i < RARRAY_LEN(subclasses); ++i) collectFamily(RARRAY_AREF(subclasses, i), family);
    RB_GC_GUARD(subclasses);
}

static VALUE buildMaskForCaller(VALUE arg) {
    MaskQuery* query = reinterpret_cast<MaskQuery*>(arg);
    VALUE family = rb_ary_new();
    collectFamily(query->timeoutError, family);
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
        if (NIL_P(deferred)) deferred = rb_hash_dup(query->ownMask);
        rb_hash_aset(deferred, errorClass, ID2SYM(rb_intern2("never", 5)));
    }
    RB_GC_GUARD(family);
    if (!NIL_P(deferred)) query->mask = rb_obj_freeze(deferred);
    return Qnil;
}

VALUE maskForCaller(VALUE ownMask, VALUE timeoutError, int* tag) {
    *tag = 0;
    if (NIL_P(timeoutError)) return ownMask;
    VALUE savedError = rb_errinfo();
    MaskQuery query = {ownMask, timeoutError, ownMask, 0};
    rb_protect(buildMaskForCaller, reinterpret_cast<VALUE>(&query), tag);
    if (!*tag) *tag = query.tag;
    // An interrupt that came meanwhile stays in $! for the call to deliver.
    if (!*tag && rb_errinfo() != savedError) restoreErrorInfo(savedError);
    RB_GC_GUARD(savedError);
    return query.mask;
}
