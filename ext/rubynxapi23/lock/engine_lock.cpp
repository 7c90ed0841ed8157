// The engine lock: the busy flag and the owner's name. Its line of waiters
// is engine_line.cpp; a thread-end watch hands on from an owner that ended
// inside.
#include "lock/engine_lock.h"

#include "lock/engine_line.h"
#include "lock/lock_state.h"
#include "lock/owner_watch.h"
#include "support/ruby_values.h"

#ifdef HAVE_RUBY_FIBER_SCHEDULER_H
#include <ruby/fiber/scheduler.h>
#endif

LockState lock = {engineFree, {Qfalse, Qfalse}, nullptr, Qnil, Qnil, 0, 0};

// Everything the lock keeps, marked from one place.
static void markLock(void*) {
    rb_gc_mark(lock.owner.fiber);
    rb_gc_mark(lock.owner.thread);
    rb_gc_mark(lock.blocker);
    rb_gc_mark(lock.holdAll);
    markLine();
}

static rb_data_type_t lockType;

// The owner watch's side: the watched thread has ended. The engine is
// still its only if nobody took it since (a caller that found the owner
// dead handed it on itself). The wake-up of a fiber's scheduler may fail;
// nobody is there to be told.
static void handOnFromEndedOwner(VALUE thread) {
    if (lock.engine == engineFree || lock.owner.thread != thread) return;
    if (handOffEngine()) rb_set_errinfo(Qnil);
}

void initEngineLock(VALUE blocker) {
    initEngineLine();
    keepMarked(&lockType, "rubynxapi23/engine_lock", markLock, &lock);
    lock.blocker = blocker;
    VALUE holdAll = rb_hash_new();
    rb_hash_aset(holdAll, rb_cObject, symbolFor("never"));
    lock.holdAll = rb_obj_freeze(holdAll);
    lock.aliveId = idFor("alive?");
    lock.handleInterruptId = idFor("handle_interrupt");
    initOwnerWatch(handOnFromEndedOwner);
}

EngineOwner engineOwnerNow() { return lock.owner; }

void restoreEngineOwner(EngineOwner outer) {
    lock.owner = outer;
    lock.engine = engineNamed;
    checkInvariants();
}

void nameEngineOwner() {
    if (lock.engine != engineFree) {
        lock.owner.fiber = rb_fiber_current();
        lock.owner.thread = rb_thread_current();
        lock.engine = engineNamed;
    }
}

void nameEngineOwnerIfStale() {
    if (RB_UNLIKELY(lock.engine == engineTaken)) nameEngineOwner();
}

void markEngineOwnerStale() {
    if (lock.engine == engineNamed) lock.engine = engineTaken;
}

int leaveEngine() {
    if (RB_LIKELY(!lock.line)) {
        lock.engine = engineFree;
        return 0;
    }
    return handOffEngine();
}

// A fiber under a scheduler waits without blocking its thread; any other
// fiber of the owner's thread could only wait for ever.
static VALUE schedulerNow() {
#ifdef HAVE_RB_FIBER_SCHEDULER_CURRENT
    return rb_fiber_scheduler_current();
#else
    return Qnil;
#endif
}

static bool isAlive(VALUE thread) { return RTEST(rb_funcall(thread, lock.aliveId, 0)); }

// Asking whether the owner lives and starting its watch are method calls,
// in which other threads run: the owner may leave meanwhile, or another
// caller take the engine. The engine is looked at again after them, until
// nothing changed while asking; only then is the line joined, with no
// Ruby code between.
__attribute__((noinline)) static bool enterBusyEngine() {
    VALUE fiber = rb_fiber_current();
    VALUE thread = rb_thread_current();
    VALUE scheduler = schedulerNow();
    for (;;) {
        if (lock.engine == engineFree) {
            lock.engine = engineTaken;
            return true;
        }
        if (fiber == lock.owner.fiber) return false;
        if (thread == lock.owner.thread && NIL_P(scheduler)) return false;
        const EngineOwner asked = lock.owner;
        // An owner whose thread is gone without leaving (it ended with its
        // fiber suspended inside, or the process forked while another
        // thread was inside) would otherwise keep it for ever. Callers
        // already in line go first, as a Mutex would have it.
        if (asked.thread != Qfalse && !isAlive(asked.thread)) {
            if (lock.engine == engineFree || lock.owner.thread != asked.thread) continue;
            int tag = handOffEngine();
            if (lock.engine == engineFree) {
                lock.owner.fiber = fiber;
                lock.owner.thread = thread;
                lock.engine = engineNamed;
                checkInvariants();
                return true;
            }
            if (tag) rb_jump_tag(tag);
            continue;
        }
        watchOwnerThread(asked.thread);
        if (lock.engine != engineFree && lock.owner.thread == asked.thread && lock.owner.fiber == asked.fiber) break;
    }
    waitInLine(fiber, thread, scheduler);
    return true;
}

bool enterEngine() {
    if (RB_LIKELY(lock.engine == engineFree)) {
        lock.engine = engineTaken;
        return true;
    }
    return enterBusyEngine();
}
