/*
 * Sets up the one struct that the call's files share, and keeps its Ruby values alive.
 * initCallRoom fills in the ids and registers markCallRoom, which then marks whatever the other
 * files store in the fields. It runs before their set-up: a class stored earlier, as
 * initErrorOrigin does, would be reset to nil.
 */
#include "call/call_room.h"

#include "support/ruby_values.h"

CallRoom callRoom = {};

// rb_gc_mark also pins, so compaction cannot leave a stale address here. A VALUE field added to
// the room belongs both here and in the values list below.
static void markCallRoom(void*) {
    rb_gc_mark(callRoom.cutOffFibers);
    rb_gc_mark(callRoom.suspendedCallError);
    rb_gc_mark(callRoom.deferErrors);
    rb_gc_mark(callRoom.timeoutError);
    rb_gc_mark(callRoom.probeModule);
    rb_gc_mark(callRoom.drainMask);
    rb_gc_mark(callRoom.reexamineMask);
    rb_gc_mark(callRoom.baseMask);
    rb_gc_mark(callRoom.loadedFeatures);
    rb_gc_mark(callRoom.probes);
    rb_gc_mark(callRoom.fiberError);
}

static rb_data_type_t callRoomType;

// callWorker compares its tag with the one measured here to tell an error from a throw or a kill.
static VALUE raiseForTag(VALUE) {
    rb_raise(rb_eRuntimeError, "measuring the raise tag");
    return Qnil;
}

void initCallRoom() {
    CallIds& ids = callRoom.ids;
    ids.raise = idFor("raise");
    ids.handleInterrupt = idFor("handle_interrupt");
    ids.pendingInterrupt = idFor("pending_interrupt?");
    ids.timeout = idFor("Timeout");
    ids.error = idFor("Error");
    ids.toF = idFor("to_f");
    ids.toS = idFor("to_s");
    ids.backtraceLocations = idFor("backtrace_locations");
    ids.baseLabel = idFor("base_label");
    ids.label = idFor("label");
    ids.lineno = idFor("lineno");
    ids.path = idFor("path");
    ids.method = idFor("method");
    ids.sourceLocation = idFor("source_location");
    ids.subclasses = idFor("subclasses");
    ids.setBacktrace = idFor("set_backtrace");
    VALUE* values[] = {&callRoom.cutOffFibers, &callRoom.suspendedCallError, &callRoom.deferErrors,
                       &callRoom.timeoutError, &callRoom.probeModule, &callRoom.drainMask,
                       &callRoom.reexamineMask, &callRoom.baseMask, &callRoom.loadedFeatures,
                       &callRoom.probes, &callRoom.fiberError};
    for (VALUE* value : values) *value = Qnil;
    keepMarked(&callRoomType, "rubynxapi23/call_room", markCallRoom, &callRoom);
    // The interpreter's tag for a raised exception lives in a private
    // header; it is measured instead of copied.
    rb_protect(raiseForTag, Qnil, &callRoom.raiseTag);
    // rb_protect leaves the measuring exception in $!.
    rb_set_errinfo(Qnil);
    // Stored after registration, as only the room refers to this hidden Array.
    callRoom.cutOffFibers = rb_obj_hide(rb_ary_new());
}
