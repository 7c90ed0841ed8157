// The engine lock: the busy flag, the owner's name and the line of waiters.
//
// Invariants, under the interpreter's lock, between any two of these
// functions (checked after each in RUBYNXAPI23_DEBUG builds):
//  1. Nobody waits for a free engine: a waiter in line means busy.
//  2. The line has no cycle and no waiter twice.
//  3. A waiter in line has not been handed the engine. One handed it is out
//     of line and named the owner; it takes the engine, or passes it on if
//     an exception came first.
//  4. The owner's name is current (named) from the first Ruby code run for
//     the call in the engine, and from a hand-over; a nested call makes it
//     stale until it runs Ruby code itself, and gives the outer name back.
//  5. Waiters are handed the engine in line order. A waiter that waits again
//     on the same fiber (a signal handler calling the engine while its
//     thread waits) goes before that fiber's earlier wait.
//
// Handing the engine over runs no Ruby code and checks no interrupt: the
// next owner is named, then woken, with nothing between that could run a
// signal handler, deliver an interrupt or unwind. Only a waiter under a
// fiber scheduler is woken through the scheduler, which is Ruby code; that
// is the last step, with interrupts held back.
#include "engine_lock.h"

#include <unistd.h>

#include "owner_watch.h"

#ifdef HAVE_RUBY_FIBER_SCHEDULER_H
#include <ruby/fiber/scheduler.h>
#endif

// Free, taken with the owner's name left from an earlier call or fiber (no
// Ruby code has run for the call yet), or taken and named.
enum EngineState : unsigned char { engineFree, engineTaken, engineNamed };

namespace {
// One thread's or fiber's wait for the engine, in a hidden object of its
// own (no Ruby code can reach, copy or dump it), kept alive by the line
// while in it and by its waiting frame until it takes the engine. A waiter
// whose thread is gone (the process forked) still points at live memory.
struct EngineWaiter {
    VALUE self;
    VALUE fiber;
    VALUE thread;
    // The fiber's scheduler, which it waits through; nil for a thread.
    VALUE scheduler;
    // A thread's own hidden Mutex to sleep on, in which a wake-up is never
    // lost to a signal handler's sleep; nil in a signal handler, where no
    // Mutex may be locked.
    VALUE mutex;
    // The process it began waiting in: after a fork only the forking thread
    // lives on, and a waiter of any other never takes the engine.
    pid_t pid;
    bool handedOver;
    bool took;
    EngineWaiter* next;
};

struct LockState {
    EngineState engine;
    EngineOwner owner;
    // First to be handed the engine first.
    EngineWaiter* line;
    // What a scheduler is told a fiber waits for.
    VALUE blocker;
    // Holds every interrupt back while a scheduler is asked to wake a fiber.
    VALUE holdAll;
    ID aliveId;
    ID handleInterruptId;
};
LockState lock = {engineFree, {Qfalse, Qfalse}, nullptr, Qnil, Qnil, 0, 0};
}  // namespace

static void markWaiter(void* data) {
    EngineWaiter* waiter = static_cast<EngineWaiter*>(data);
    rb_gc_mark(waiter->fiber);
    rb_gc_mark(waiter->thread);
    rb_gc_mark(waiter->scheduler);
    rb_gc_mark(waiter->mutex);
}

// Everything the lock keeps, marked from one place.
static void markLock(void*) {
    rb_gc_mark(lock.owner.fiber);
    rb_gc_mark(lock.owner.thread);
    rb_gc_mark(lock.blocker);
    rb_gc_mark(lock.holdAll);
    for (EngineWaiter* waiter = lock.line; waiter; waiter = waiter->next) rb_gc_mark(waiter->self);
}

// Filled at load: their reserved fields differ between interpreters.
static rb_data_type_t waiterType;
static rb_data_type_t lockType;

#ifdef RUBYNXAPI23_DEBUG
static void checkInvariants() {
    long length = 0;
    for (EngineWaiter* waiter = lock.line; waiter; waiter = waiter->next) {
        if (++length > 1000000) rb_bug("rubynxapi23: the engine's line has a cycle");
        if (waiter->handedOver) rb_bug("rubynxapi23: a waiter handed the engine is still in line");
    }
    if (lock.line && lock.engine == engineFree) rb_bug("rubynxapi23: a waiter waits for a free engine");
}
#else
static inline void checkInvariants() {}
#endif

static void handOnFromEndedOwner(VALUE thread);

void initEngineLock(VALUE blocker) {
    waiterType.wrap_struct_name = "rubynxapi23/engine_waiter";
    waiterType.function.dmark = markWaiter;
    waiterType.function.dfree = RUBY_TYPED_DEFAULT_FREE;
    waiterType.flags = RUBY_TYPED_FREE_IMMEDIATELY;
    lockType.wrap_struct_name = "rubynxapi23/engine_lock";
    lockType.function.dmark = markLock;
    rb_gc_register_mark_object(TypedData_Wrap_Struct(0, &lockType, &lock));
    lock.blocker = blocker;
    VALUE holdAll = rb_hash_new();
    rb_hash_aset(holdAll, rb_cObject, ID2SYM(rb_intern2("never", 5)));
    lock.holdAll = rb_obj_freeze(holdAll);
    lock.aliveId = rb_intern2("alive?", 6);
    lock.handleInterruptId = rb_intern2("handle_interrupt", 16);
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
    return rb_block_call(rb_cThread, lock.handleInterruptId, 1, &lock.holdAll, unblockHeld, data);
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

__attribute__((noinline)) static int handOffEngine() {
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

int leaveEngine() {
    if (RB_LIKELY(!lock.line)) {
        lock.engine = engineFree;
        return 0;
    }
    return handOffEngine();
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
        const int tag = leaveEngine();
        if (tag) rb_jump_tag(tag);
    }
    checkInvariants();
    return Qnil;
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
    if (!RB_TYPE_P(error, T_OBJECT) || !rb_obj_is_kind_of(error, rb_eThreadError)) rb_jump_tag(tag);
    rb_set_errinfo(saved);
    RB_GC_GUARD(saved);
    return Qnil;
}

__attribute__((noinline)) static bool enterBusyEngine() {
    VALUE fiber = rb_fiber_current();
    if (fiber == lock.owner.fiber) return false;
    VALUE thread = rb_thread_current();
    VALUE scheduler = schedulerNow();
    if (thread == lock.owner.thread && NIL_P(scheduler)) return false;
    // An owner whose thread is gone without leaving (it ended with its
    // fiber suspended inside, or the process forked while another thread
    // was inside) would otherwise keep it for ever. Callers already in line
    // go first, as a Mutex would have it.
    if (lock.owner.thread != Qfalse && !isAlive(lock.owner.thread)) {
        int tag = handOffEngine();
        if (lock.engine == engineFree) {
            lock.owner.fiber = fiber;
            lock.owner.thread = thread;
            lock.engine = engineNamed;
            checkInvariants();
            return true;
        }
        if (tag) rb_jump_tag(tag);
    }
    watchOwnerThread(lock.owner.thread);
    EngineWaiter* waiter;
    VALUE object = TypedData_Make_Struct(0, EngineWaiter, &waiterType, waiter);
    waiter->self = object;
    waiter->fiber = fiber;
    waiter->thread = thread;
    waiter->scheduler = scheduler;
    waiter->mutex = Qnil;
    waiter->pid = getpid();
    if (NIL_P(scheduler)) waiter->mutex = sleepingMutex();
    rb_ensure(waitForHandOver, reinterpret_cast<VALUE>(waiter), stopWaiting, reinterpret_cast<VALUE>(waiter));
    RB_GC_GUARD(object);
    return true;
}

bool enterEngine() {
    if (RB_LIKELY(lock.engine == engineFree)) {
        lock.engine = engineTaken;
        return true;
    }
    return enterBusyEngine();
}

// Forks (fork_guard.cpp). Only the forking thread lives on in the child;
// the fork guard holds the engine through the fork, or the fork runs inside
// a call of this thread's, so the engine stays taken (invariant 1) while
// the line keeps this thread's own waiters.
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

// The owner watch's side: the watched thread has ended. The engine is
// still its only if nobody took it since (a caller that found the owner
// dead handed it on itself). The wake-up of a fiber's scheduler may fail;
// nobody is there to be told.
static void handOnFromEndedOwner(VALUE thread) {
    if (lock.engine == engineFree || lock.owner.thread != thread) return;
    if (handOffEngine()) rb_set_errinfo(Qnil);
}
