// The engine lock: the busy flag, the owner's name and the line of waiters.
//
// Invariants, under the interpreter's lock, between any two of these
// functions (checked after each in RUBYNXAPI23_DEBUG builds):
//  1. Nobody waits for a free engine: a waiter in line means busy.
//  2. The waiting count is the line's length; the line has no cycle and no
//     waiter twice.
//  3. A waiter in line has not been handed the engine. One handed it is out
//     of line and named the owner; it takes the engine, or passes it on if
//     an exception came first.
//  4. The owner's name is current (named) from the first Ruby code run for
//     the call in the engine, and from a hand-over; a nested call makes it
//     stale until it runs Ruby code itself, and gives the outer name back.
//  5. Waiters are handed the engine in line order. A waiter that waits again
//     on the same fiber (a signal handler calling the engine while its
//     thread waits) goes before that fiber's earlier wait.
#include "engine_lock.h"

#include <unistd.h>

#include "owner_watch.h"

#ifdef HAVE_RUBY_FIBER_SCHEDULER_H
#include <ruby/fiber/scheduler.h>
#endif

// Free, taken with the owner's name left from an earlier call or fiber (no
// Ruby code has run for the call yet), or taken and named.
enum EngineState : unsigned char { engineFree, engineTaken, engineNamed };
static EngineState engineState = engineFree;
static EngineOwner owner = {Qfalse, Qfalse};

namespace {
// One thread's or fiber's wait for the engine. The engine is handed over by
// pushing into the waiter's own Queue: a Queue is what the interpreter
// already makes wait well (a thread sleeps interruptibly and counts for
// deadlock detection, a fiber under a scheduler blocks through it), and a
// wake-up that comes while the waiter is busy elsewhere (a signal handler, a
// spurious wake-up) stays in the queue instead of being lost.
struct EngineWaiter {
    // Its own object, which keeps it (and so the rest) alive while in line.
    VALUE self;
    VALUE queue;
    VALUE fiber;
    VALUE thread;
    // The process it began waiting in: after a fork only the forking thread
    // lives on, and a waiter of any other never takes the engine.
    pid_t pid;
    bool handedOver;
    bool took;
    EngineWaiter* next;
};
}  // namespace

// The line, first to be handed the engine first. Each waiter lives in a
// Ruby object of its own, so that a waiter whose thread is gone (the
// process forked) still points at live memory and live values.
static EngineWaiter* line = nullptr;

static void markWaiter(void* data) {
    EngineWaiter* waiter = static_cast<EngineWaiter*>(data);
    rb_gc_mark(waiter->queue);
    rb_gc_mark(waiter->fiber);
    rb_gc_mark(waiter->thread);
}

// Filled at load: its reserved fields differ between interpreters.
static rb_data_type_t waiterType;

// The objects of the waiters in line, kept alive while in line.
static VALUE lineObjects = Qnil;
static ID aliveId;
static ID popId;
static ID pushId;
static VALUE queueClass = Qnil;

#ifdef RUBYNXAPI23_DEBUG
static void checkInvariants() {
    long length = 0;
    for (EngineWaiter* waiter = line; waiter; waiter = waiter->next) {
        if (++length > RARRAY_LEN(lineObjects)) rb_bug("rubynxapi23: the engine's line has a cycle");
        if (waiter->handedOver) rb_bug("rubynxapi23: a waiter handed the engine is still in line");
    }
    if (length != RARRAY_LEN(lineObjects)) rb_bug("rubynxapi23: the engine's line lost a waiter");
    if (line && engineState == engineFree) rb_bug("rubynxapi23: a waiter waits for a free engine");
}
#else
static inline void checkInvariants() {}
#endif

void initEngineLock() {
    waiterType.wrap_struct_name = "rubynxapi23/engine_waiter";
    waiterType.function.dmark = markWaiter;
    waiterType.function.dfree = RUBY_TYPED_DEFAULT_FREE;
    waiterType.flags = RUBY_TYPED_FREE_IMMEDIATELY;
    rb_gc_register_address(&owner.fiber);
    rb_gc_register_address(&owner.thread);
    lineObjects = rb_ary_new();
    rb_gc_register_address(&lineObjects);
    queueClass = rb_path2class("Thread::Queue");
    rb_gc_register_address(&queueClass);
    aliveId = rb_intern2("alive?", 6);
    popId = rb_intern2("pop", 3);
    pushId = rb_intern2("push", 4);
}

EngineOwner engineOwnerNow() { return owner; }

void restoreEngineOwner(EngineOwner outer) {
    owner = outer;
    engineState = engineNamed;
    checkInvariants();
}

void nameEngineOwner() {
    if (engineState != engineFree) {
        owner.fiber = rb_fiber_current();
        owner.thread = rb_thread_current();
        engineState = engineNamed;
    }
}

void nameEngineOwnerIfStale() {
    if (RB_UNLIKELY(engineState == engineTaken)) nameEngineOwner();
}

void markEngineOwnerStale() {
    if (engineState == engineNamed) engineState = engineTaken;
}

// By identity, calling no method (rb_ary_delete would call ==): nothing
// else runs while the line changes.
static void forgetObject(VALUE object) {
    for (long i = 0; i < RARRAY_LEN(lineObjects); ++i) {
        if (RARRAY_AREF(lineObjects, i) == object) {
            rb_ary_delete_at(lineObjects, i);
            return;
        }
    }
}

static bool leaveLine(EngineWaiter* leaving) {
    for (EngineWaiter** link = &line; *link; link = &(*link)->next) {
        if (*link != leaving) continue;
        *link = leaving->next;
        leaving->next = nullptr;
        forgetObject(leaving->self);
        return true;
    }
    return false;
}

// Before the same fiber's earlier wait, if it has one (invariant 4), else
// last.
static void joinLine(EngineWaiter* joining) {
    EngineWaiter** link = &line;
    while (*link && (*link)->fiber != joining->fiber) link = &(*link)->next;
    joining->next = *link;
    *link = joining;
    rb_ary_push(lineObjects, joining->self);
}

// Asked without waking the waiter's thread (a wake-up would cut short a
// sleep that thread is in, in another fiber or a signal handler) and
// without a method call, which could run an interrupt between taking the
// waiter off the line and handing it the engine.
static bool waiterLives(const EngineWaiter* waiter) {
    return waiter->pid == getpid() || waiter->thread == rb_thread_current();
}

static VALUE pushToken(VALUE queue) { return rb_funcall(queue, pushId, 1, Qtrue); }

__attribute__((noinline)) static int handOffEngine() {
    while (EngineWaiter* waiter = line) {
        line = waiter->next;
        waiter->next = nullptr;
        forgetObject(waiter->self);
        if (!waiterLives(waiter)) continue;
        owner.fiber = waiter->fiber;
        owner.thread = waiter->thread;
        engineState = engineNamed;
        waiter->handedOver = true;
        checkInvariants();
        // Others still wait behind the new owner: should its thread end
        // inside, they must not wait for ever.
        if (line) watchOwnerThread(owner.thread);
        int tag = 0;
        rb_protect(pushToken, waiter->queue, &tag);
        return tag;
    }
    engineState = engineFree;
    checkInvariants();
    return 0;
}

int leaveEngine() {
    if (RB_LIKELY(!line)) {
        engineState = engineFree;
        return 0;
    }
    return handOffEngine();
}

// Joining the line is the first thing done under the ensure: an interrupt
// can come with any method call, and none may leave a waiter in line that
// nobody waits for.
static VALUE waitForHandOver(VALUE arg) {
    EngineWaiter* waiter = reinterpret_cast<EngineWaiter*>(arg);
    joinLine(waiter);
    checkInvariants();
    // Returns only with the token: whatever else wakes the waiter (a signal
    // handler, a status reset) sends it back to waiting.
    rb_funcall(waiter->queue, popId, 0);
    waiter->took = true;
    return Qnil;
}

static VALUE stopWaiting(VALUE arg) {
    EngineWaiter* waiter = reinterpret_cast<EngineWaiter*>(arg);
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
static bool fiberCanWait() {
#ifdef HAVE_RB_FIBER_SCHEDULER_CURRENT
    return !NIL_P(rb_fiber_scheduler_current());
#else
    return false;
#endif
}

static bool isAlive(VALUE thread) { return RTEST(rb_funcall(thread, aliveId, 0)); }

__attribute__((noinline)) static bool enterBusyEngine() {
    VALUE fiber = rb_fiber_current();
    if (fiber == owner.fiber) return false;
    VALUE thread = rb_thread_current();
    if (thread == owner.thread && !fiberCanWait()) return false;
    // An owner whose thread is gone without leaving (it ended with its
    // fiber suspended inside, or the process forked while another thread
    // was inside) would otherwise keep it for ever. Callers already in line
    // go first, as a Mutex would have it.
    if (owner.thread != Qfalse && !isAlive(owner.thread)) {
        (void)handOffEngine();
        if (engineState == engineFree) {
            owner.fiber = fiber;
            owner.thread = thread;
            engineState = engineNamed;
            checkInvariants();
            return true;
        }
    }
    watchOwnerThread(owner.thread);
    EngineWaiter* waiter;
    VALUE object = TypedData_Make_Struct(rb_cObject, EngineWaiter, &waiterType, waiter);
    waiter->self = object;
    waiter->fiber = fiber;
    waiter->thread = thread;
    waiter->pid = getpid();
    waiter->queue = rb_class_new_instance(0, nullptr, queueClass);
    rb_ensure(waitForHandOver, reinterpret_cast<VALUE>(waiter), stopWaiting, reinterpret_cast<VALUE>(waiter));
    RB_GC_GUARD(object);
    return true;
}

bool enterEngine() {
    if (RB_LIKELY(engineState == engineFree)) {
        engineState = engineTaken;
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
    for (EngineWaiter** link = &line; EngineWaiter* waiter = *link;) {
        if (waiter->thread == thread) {
            link = &waiter->next;
            continue;
        }
        *link = waiter->next;
        waiter->next = nullptr;
        forgetObject(waiter->self);
    }
    checkInvariants();
}

// The owner watch's side (see owner_watch.h): the watched thread has ended.
// The engine is still its only if nobody took it since (a caller that
// found the owner dead handed it on itself).
void handOnFromEndedOwner(VALUE thread) {
    if (engineState == engineFree || owner.thread != thread || isAlive(thread)) return;
    (void)handOffEngine();
}
