#include "engine_lock.h"

#ifdef HAVE_RUBY_FIBER_SCHEDULER_H
#include <ruby/fiber/scheduler.h>
#endif

bool engineBusy = false;
VALUE engineOwner = Qfalse;
VALUE engineOwnerThread = Qfalse;
long engineWaiting = 0;
// The waiters in arrival order, each [queue, fiber, thread, handed over]:
// the engine is handed over by pushing into the waiter's own queue. A Queue
// is what the interpreter already makes wait well: a thread sleeps
// interruptibly and counts for deadlock detection, a fiber under a
// scheduler blocks through it, and a wake-up that comes while the waiter
// is busy elsewhere (a signal handler, a spurious wake-up) stays in the
// queue instead of being lost.
static VALUE waiters = Qnil;
static VALUE queueClass = Qnil;
static ID aliveId;
static ID popId;
static ID pushId;

void initEngineLock() {
    rb_gc_register_address(&engineOwner);
    rb_gc_register_address(&engineOwnerThread);
    waiters = rb_ary_new();
    rb_gc_register_address(&waiters);
    queueClass = rb_path2class("Thread::Queue");
    rb_gc_register_address(&queueClass);
    aliveId = rb_intern2("alive?", 6);
    popId = rb_intern2("pop", 3);
    pushId = rb_intern2("push", 4);
}

static bool isAlive(VALUE thread) { return RTEST(rb_funcall(thread, aliveId, 0)); }

// A fiber under a scheduler waits without blocking its thread; any other
// fiber of the owner's thread could only wait for ever.
static bool fiberCanWait() {
#ifdef HAVE_RB_FIBER_SCHEDULER_CURRENT
    return !NIL_P(rb_fiber_scheduler_current());
#else
    return false;
#endif
}

static VALUE pushToken(VALUE queue) { return rb_funcall(queue, pushId, 1, Qtrue); }

int handOffEngine() {
    while (RARRAY_LEN(waiters) > 0) {
        VALUE entry = rb_ary_shift(waiters);
        --engineWaiting;
        // A waiter whose thread is gone (the process forked) never takes
        // it. Asked without a method call, which could run an interrupt
        // here, between taking the waiter off the line and waking it; a
        // waiter may be woken for nothing, and waits on.
        if (NIL_P(rb_thread_wakeup_alive(RARRAY_AREF(entry, 2)))) continue;
        engineOwner = RARRAY_AREF(entry, 1);
        engineOwnerThread = RARRAY_AREF(entry, 2);
        rb_ary_store(entry, 3, Qtrue);
        int tag = 0;
        rb_protect(pushToken, RARRAY_AREF(entry, 0), &tag);
        RB_GC_GUARD(entry);
        return tag;
    }
    engineBusy = false;
    return 0;
}

void keepOnlyThisThreadsWaiters() {
    VALUE thread = rb_thread_current();
    for (long i = RARRAY_LEN(waiters) - 1; i >= 0; --i) {
        if (RARRAY_AREF(RARRAY_AREF(waiters, i), 2) == thread) continue;
        rb_ary_delete_at(waiters, i);
        --engineWaiting;
    }
}

namespace {
struct Waiter {
    VALUE entry;
    bool took;
};
}  // namespace

// A waiter that waits again on the same fiber (a signal handler that runs
// while it waits and calls the engine itself) goes before its own earlier
// wait: that one cannot take the engine before the handler returns.
static void joinQueue(VALUE entry) {
    VALUE fiber = RARRAY_AREF(entry, 1);
    long place = RARRAY_LEN(waiters);
    for (long i = 0; i < RARRAY_LEN(waiters); ++i) {
        if (RARRAY_AREF(RARRAY_AREF(waiters, i), 1) == fiber) {
            place = i;
            break;
        }
    }
    rb_ary_push(waiters, entry);
    for (long i = RARRAY_LEN(waiters) - 1; i > place; --i) rb_ary_store(waiters, i, RARRAY_AREF(waiters, i - 1));
    rb_ary_store(waiters, place, entry);
    ++engineWaiting;
}

// By identity, calling no method: nothing else runs while the line changes.
static bool leaveQueue(VALUE entry) {
    for (long i = 0; i < RARRAY_LEN(waiters); ++i) {
        if (RARRAY_AREF(waiters, i) == entry) {
            rb_ary_delete_at(waiters, i);
            --engineWaiting;
            return true;
        }
    }
    return false;
}

// Joining the line is the first thing done under the ensure: an interrupt
// can come with any method call, and none may leave a waiter in line that
// nobody waits for.
static VALUE waitForHandOver(VALUE arg) {
    Waiter* waiter = reinterpret_cast<Waiter*>(arg);
    joinQueue(waiter->entry);
    // Returns only with the token: whatever else wakes the waiter (a signal
    // handler, a status reset) sends it back to waiting.
    rb_funcall(RARRAY_AREF(waiter->entry, 0), popId, 0);
    waiter->took = true;
    return Qnil;
}

static VALUE stopWaiting(VALUE arg) {
    Waiter* waiter = reinterpret_cast<Waiter*>(arg);
    // Still in line: never handed the engine. Handed it but interrupted
    // before taking it: passes it on. (rb_ensure restores the error record
    // after this runs.)
    if (!leaveQueue(waiter->entry) && !waiter->took && RTEST(RARRAY_AREF(waiter->entry, 3))) leaveEngine();
    return Qnil;
}

bool enterBusyEngine() {
    VALUE fiber = rb_fiber_current();
    if (fiber == engineOwner) return false;
    VALUE thread = rb_thread_current();
    if (thread == engineOwnerThread && !fiberCanWait()) return false;
    // An owner whose thread is gone without leaving (the process forked
    // while another thread was inside) would otherwise keep it for ever.
    if (engineOwnerThread != Qfalse && !isAlive(engineOwnerThread)) {
        engineOwner = fiber;
        engineOwnerThread = thread;
        return true;
    }
    // [queue, fiber, thread, handed over]
    VALUE entry = rb_ary_new_from_args(4, rb_class_new_instance(0, nullptr, queueClass), fiber, thread, Qfalse);
    Waiter waiter = {entry, false};
    rb_ensure(waitForHandOver, reinterpret_cast<VALUE>(&waiter), stopWaiting, reinterpret_cast<VALUE>(&waiter));
    RB_GC_GUARD(entry);
    return true;
}
