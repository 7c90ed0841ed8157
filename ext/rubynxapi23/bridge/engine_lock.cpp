#include "engine_lock.h"

bool engineBusy = false;
VALUE engineOwner = Qfalse;
long engineWaiting = 0;
// The waiting threads in arrival order; the owner hands over to the first.
static VALUE waiters = Qnil;
static ID aliveId;

void initEngineLock() {
    rb_gc_register_address(&engineOwner);
    waiters = rb_ary_new();
    rb_gc_register_address(&waiters);
    aliveId = rb_intern2("alive?", 6);
}

// An owner that is gone without leaving (the process forked while another
// thread was inside the engine) would otherwise keep it forever.
static bool ownerIsGone() {
    return engineOwner != Qfalse && !RTEST(rb_funcall(engineOwner, aliveId, 0));
}

void handOffEngine() {
    engineBusy = false;
    while (RARRAY_LEN(waiters) > 0) {
        VALUE next = RARRAY_AREF(waiters, 0);
        // Woken here; it leaves the queue itself once it runs.
        if (RTEST(rb_thread_wakeup_alive(next))) {
            engineBusy = true;
            engineOwner = next;
            return;
        }
        rb_ary_shift(waiters);
        --engineWaiting;
    }
}

namespace {
struct Waiter {
    VALUE self;
    bool took;
};
}  // namespace

static VALUE sleepUntilHandedOver(VALUE arg) {
    Waiter* waiter = reinterpret_cast<Waiter*>(arg);
    for (;;) {
        // Asking whether the owner lives calls a method, and any call may
        // let other threads run and hand the engine over: it comes first,
        // so nothing runs between the last look at the owner and the sleep,
        // and no hand-over can be missed.
        const bool gone = ownerIsGone();
        if (engineOwner == waiter->self) break;
        if (!engineBusy || gone) {
            engineBusy = true;
            engineOwner = waiter->self;
            break;
        }
        // The interpreter's own forever-sleep: interrupts (kill, raise,
        // Timeout, Ctrl-C) end it, and its deadlock detection counts this
        // thread.
        rb_thread_sleep_deadly();
    }
    waiter->took = true;
    return Qnil;
}

// By identity, calling no method: nothing else runs while the queue changes.
static bool leaveQueue(VALUE self) {
    for (long i = 0; i < RARRAY_LEN(waiters); ++i) {
        if (RARRAY_AREF(waiters, i) == self) {
            rb_ary_delete_at(waiters, i);
            return true;
        }
    }
    return false;
}

static VALUE stopWaiting(VALUE arg) {
    Waiter* waiter = reinterpret_cast<Waiter*>(arg);
    if (leaveQueue(waiter->self)) --engineWaiting;
    // Handed the engine but interrupted before taking it: pass it on.
    if (!waiter->took && engineOwner == waiter->self) leaveEngine();
    return Qnil;
}

bool enterBusyEngine() {
    VALUE self = rb_thread_current();
    if (engineOwner == self) return false;
    Waiter waiter = {self, false};
    rb_ary_push(waiters, self);
    ++engineWaiting;
    rb_ensure(sleepUntilHandedOver, reinterpret_cast<VALUE>(&waiter), stopWaiting,
              reinterpret_cast<VALUE>(&waiter));
    RB_GC_GUARD(self);
    return true;
}
