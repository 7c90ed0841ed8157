#include "lock/engine_line.h"

#include <unistd.h>

#include "lock/lock_state.h"
#include "lock/owner_watch.h"
#include "support/error_info.h"
#include "support/ruby_callbacks.h"

#ifdef HAVE_RUBY_FIBER_SCHEDULER_H
#include <ruby/fiber/scheduler.h>
#endif

static void markWaiter(void* data) {
    EngineWaiter* waiter = static_cast<EngineWaiter*>(data);
    rb_gc_mark(waiter->fiber);
    rb_gc_mark(waiter->thread);
    rb_gc_mark(waiter->scheduler);
    rb_gc_mark(waiter->mutex);
}

// Filled at load: its reserved fields differ between interpreters.
static rb_data_type_t waiterType;

void initEngineLine() {
    waiterType.wrap_struct_name = "rubynxapi23/engine_waiter";
    waiterType.function.dmark = markWaiter;
    waiterType.function.dfree = RUBY_TYPED_DEFAULT_FREE;
    waiterType.flags = RUBY_TYPED_FREE_IMMEDIATELY;
}

void markLine() {
    for (EngineWaiter* waiter = lock.line; waiter; waiter = waiter->next) rb_gc_mark(waiter->self);
}

#ifdef RUBYNXAPI23_DEBUG
void checkInvariants() {
    long length = 0;
    for (EngineWaiter* waiter = lock.line; waiter; waiter = waiter->next) {
        if (++length > 1000000) rb_bug("rubynxapi23: the engine's line has a cycle");
        if (waiter->handedOver) rb_bug("rubynxapi23: a waiter handed the engine is still in line");
    }
    if (lock.line && lock.engine == engineFree) rb_bug("rubynxapi23: a waiter waits for a free engine");
}
#endif

static bool leaveLine(EngineWaiter* leaving) {
    for (EngineWaiter** link = &lock.line; *link; link = &(*link)->next) {
        if (*link != leaving) continue;
        *link = leaving->next;
        leaving->next = nullptr;
        return true;
    }
    return false;
}

// Before the same fiber's earlier wait, if it has one (invariant 5), else
// last.
static void joinLine(EngineWaiter* joining) {
    EngineWaiter** link = &lock.line;
    while (*link && (*link)->fiber != joining->fiber) link = &(*link)->next;
    joining->next = *link;
    *link = joining;
}

// Asked without a method call, which could run an interrupt between taking
// the waiter off the line and handing it the engine.
static bool waiterLives(const EngineWaiter* waiter) {
    return waiter->pid == getpid() || waiter->thread == rb_thread_current();
}

#ifdef HAVE_RUBY_FIBER_SCHEDULER_H
namespace {
struct Unblocking {
    EngineWaiter* waiter;
    bool started;
};
}  // namespace

static VALUE unblockHeld(RB_BLOCK_CALL_FUNC_ARGLIST(yielded, data)) {
    (void)yielded;
    (void)argc;
    (void)argv;
    (void)blockarg;
    Unblocking* unblocking = reinterpret_cast<Unblocking*>(data);
    unblocking->started = true;
    EngineWaiter* waiter = unblocking->waiter;
    rb_fiber_scheduler_unblock(waiter->scheduler, lock.blocker, waiter->fiber);
    return Qnil;
}

static VALUE unblockWaiter(VALUE data) {
    return rb_block_call(rb_cThread, lock.handleInterruptId, 1, &lock.holdAll, rubyCallback(unblockHeld), data);
}

// The scheduler's own code, with every interrupt held back until it is
// done. An exception that comes before the scheduler is asked (in a hook
// on the way there) is kept, and the scheduler asked again; one that comes
// after, or the scheduler's own, is kept: it is asked once only, as a
// second wake-up would resume the fiber in some later wait. Returns the
// first exception's tag, for the leaving call to deliver.
static int wakeThroughScheduler(EngineWaiter* waiter) {
    Unblocking unblocking = {waiter, false};
    int first = 0;
    VALUE firstError = Qnil;
    for (int attempt = 0; attempt < 4 && !unblocking.started; ++attempt) {
        int tag = 0;
        rb_protect(unblockWaiter, reinterpret_cast<VALUE>(&unblocking), &tag);
        if (tag && !first) {
            first = tag;
            firstError = rb_errinfo();
        }
    }
    if (first) rb_set_errinfo(firstError);
    RB_GC_GUARD(firstError);
    return first;
}
#endif

static int wake(EngineWaiter* waiter) {
#ifdef HAVE_RUBY_FIBER_SCHEDULER_H
    if (!NIL_P(waiter->scheduler)) return wakeThroughScheduler(waiter);
#endif
    // Ends the sleep without running anything: the thread finds the engine
    // handed to it when it runs.
    rb_thread_wakeup_alive(waiter->thread);
    return 0;
}

__attribute__((noinline)) int handOffEngine() {
    while (EngineWaiter* waiter = lock.line) {
        lock.line = waiter->next;
        waiter->next = nullptr;
        if (!waiterLives(waiter)) continue;
        lock.owner.fiber = waiter->fiber;
        lock.owner.thread = waiter->thread;
        lock.engine = engineNamed;
        waiter->handedOver = true;
        checkInvariants();
        return wake(waiter);
    }
    lock.engine = engineFree;
    checkInvariants();
    return 0;
}

static void sleepUntilWoken(EngineWaiter* waiter) {
#ifdef HAVE_RUBY_FIBER_SCHEDULER_H
    if (!NIL_P(waiter->scheduler)) {
        rb_fiber_scheduler_block(waiter->scheduler, lock.blocker, Qnil);
        return;
    }
#endif
    // A Mutex's sleep returns after a signal handler has run in it, so that
    // the engine is found even when the handler's own sleep took the
    // wake-up. A handler cannot be interrupted by another handler.
    if (NIL_P(waiter->mutex)) {
        rb_thread_sleep_deadly();
    } else {
        rb_mutex_sleep(waiter->mutex, Qnil);
    }
}

// Joining the line is the first thing done under the ensure: an interrupt
// can come with any method call, and none may leave a waiter in line that
// nobody waits for.
static VALUE waitForHandOver(VALUE arg) {
    EngineWaiter* waiter = reinterpret_cast<EngineWaiter*>(arg);
    joinLine(waiter);
    checkInvariants();
    // Whatever else wakes the waiter (a signal handler, Thread#wakeup, a
    // spurious wake-up) sends it back to sleep.
    while (!waiter->handedOver) sleepUntilWoken(waiter);
    // Others still wait behind this new owner: should its thread end
    // inside, they must not wait for ever. An exception here passes the
    // engine on (stopWaiting).
    if (lock.line) watchOwnerThread(waiter->thread);
    waiter->took = true;
    return Qnil;
}

static VALUE stopWaiting(VALUE arg) {
    EngineWaiter* waiter = reinterpret_cast<EngineWaiter*>(arg);
    if (!NIL_P(waiter->mutex)) rb_mutex_unlock(waiter->mutex);
    // Still in line: never handed the engine. Handed it but interrupted
    // before taking it: passes it on, and an exception raised while waking
    // the next waiter goes on in place of the one that ended this wait.
    // (rb_ensure restores the error record after this runs.)
    if (!leaveLine(waiter) && !waiter->took && waiter->handedOver) {
        const int tag = handOffEngine();
        if (tag) rb_jump_tag(tag);
    }
    checkInvariants();
    return Qnil;
}

static VALUE lockMutex(VALUE mutex) { return rb_mutex_lock(mutex); }

// A thread's Mutex to sleep on, locked; nil in a signal handler, where
// locking one raises.
static VALUE sleepingMutex() {
    VALUE mutex = rb_obj_hide(rb_mutex_new());
    VALUE saved = rb_errinfo();
    int tag = 0;
    rb_protect(lockMutex, mutex, &tag);
    if (!tag) return mutex;
    VALUE error = rb_errinfo();
    if (!isException(error) || !rb_obj_is_kind_of(error, rb_eThreadError)) rb_jump_tag(tag);
    rb_set_errinfo(saved);
    RB_GC_GUARD(saved);
    return Qnil;
}

void waitInLine(VALUE fiber, VALUE thread, VALUE scheduler) {
    EngineWaiter* waiter;
    VALUE object = TypedData_Make_Struct(0, EngineWaiter, &waiterType, waiter);
    waiter->self = object;
    waiter->fiber = fiber;
    waiter->thread = thread;
    waiter->scheduler = scheduler;
    waiter->mutex = Qnil;
    waiter->pid = getpid();
    if (NIL_P(scheduler)) waiter->mutex = sleepingMutex();
    rb_ensure(rubyCallback(waitForHandOver), reinterpret_cast<VALUE>(waiter), rubyCallback(stopWaiting), reinterpret_cast<VALUE>(waiter));
    RB_GC_GUARD(object);
}

// Only the forking thread lives on in the child; the fork guard holds the
// engine through the fork, or the fork runs inside a call of this thread's,
// so the engine stays taken (invariant 1) while the line keeps this
// thread's own waiters.
void keepOnlyThisThreadsWaiters() {
    VALUE thread = rb_thread_current();
    for (EngineWaiter** link = &lock.line; EngineWaiter* waiter = *link;) {
        if (waiter->thread == thread) {
            link = &waiter->next;
            continue;
        }
        *link = waiter->next;
        waiter->next = nullptr;
    }
    checkInvariants();
}
