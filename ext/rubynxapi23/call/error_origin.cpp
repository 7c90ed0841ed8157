#include "call/error_origin.h"

#include <cstring>

#include "call/call_room.h"
#include "call/interrupt_mask.h"

#ifdef HAVE_RUBY_FIBER_SCHEDULER_H
#include <ruby/fiber/scheduler.h>
#endif

void initErrorOrigin() { callRoom.fiberError = rb_path2class("FiberError"); }

bool isConversionError(VALUE error) {
    if (!rb_obj_is_kind_of(error, rb_eStandardError) && !rb_obj_is_kind_of(error, rb_eScriptError)) return false;
    return !isTimeoutError(error);
}

// The hooks in which a scheduler suspends the fiber that called it; a
// scheduler's timeout or stop arrives in one of them.
static const char* const suspendingHooks[] = {
    "kernel_sleep", "io_wait", "block", "io_read", "io_write", "io_pread", "io_pwrite",
    "io_select", "process_wait", "address_resolve", "blocking_operation_wait",
};

// A method's name as a location gives it: newer interpreters may prefix
// the owner ("Scheduler#kernel_sleep").
static VALUE methodName(VALUE location) {
    VALUE label = rb_funcall(location, callRoom.ids.baseLabel, 0);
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
        const ID hookId = rb_intern2(hook, static_cast<long>(std::strlen(hook)));
        if (!rb_obj_respond_to(scheduler, hookId, 1)) return false;
        VALUE method = rb_funcall(scheduler, callRoom.ids.method, 1, ID2SYM(hookId));
        VALUE source = rb_funcall(method, callRoom.ids.sourceLocation, 0);
        if (!RB_TYPE_P(source, T_ARRAY) || RARRAY_LEN(source) == 0) return true;
        return rb_str_equal(RARRAY_AREF(source, 0), rb_funcall(location, callRoom.ids.path, 0)) == Qtrue;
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
    VALUE label = rb_funcall(top, callRoom.ids.label, 0);
    if (!named(label, "yield") && !named(label, "transfer") && !named(label, "Fiber.yield") &&
        !named(label, "Fiber#transfer")) {
        return false;
    }
    VALUE caller = RARRAY_AREF(locations, 1);
    return rb_equal(rb_funcall(top, callRoom.ids.lineno, 0), rb_funcall(caller, callRoom.ids.lineno, 0)) &&
           rb_equal(rb_funcall(top, callRoom.ids.path, 0), rb_funcall(caller, callRoom.ids.path, 0));
}

static VALUE currentScheduler() {
#ifdef HAVE_RUBY_FIBER_SCHEDULER_H
    return rb_fiber_scheduler_current();
#else
    return Qnil;
#endif
}

static VALUE classify(VALUE error) {
    VALUE locations = rb_funcall(error, callRoom.ids.backtraceLocations, 0);
    if (!RB_TYPE_P(locations, T_ARRAY)) return Qfalse;
    // Only the frames above the conversion's start count, and only when the
    // exception was raised on this fiber's stack: the frames below are the
    // caller's, the same as now.
    const long inside = RARRAY_LEN(locations) - RARRAY_LEN(rb_make_backtrace());
    if (inside <= 0) return Qfalse;
    // Fiber.yield or Fiber#transfer returned by raising: resumed with an
    // exception. Those two raise nothing of their own but FiberError.
    if (raisedFromFiberSwitch(locations) && !rb_obj_is_kind_of(error, callRoom.fiberError)) return Qtrue;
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
