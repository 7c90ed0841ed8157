#include "lock/fork_guard.h"

#include <unistd.h>

#include "lock/engine_line.h"
#include "lock/engine_lock.h"
#include "support/ruby_callbacks.h"
#include "support/ruby_values.h"

namespace {
// One fork in progress, on the forking fiber's stack.
struct GuardedFork {
    VALUE fiber;
    pid_t parent;
    // Taken for the fork, rather than a call this fork runs inside.
    bool holdsEngine;
    // Given back (at the fork itself, or as the fork's entry ends).
    bool settled;
    // The tag of an exception raised while waking the next waiter.
    int handOver;
    GuardedFork* outer;
};

struct ForkState {
    // The forks of every thread, the latest first.
    GuardedFork* inProgress;
    // Process._fork as the interpreter defines it, called in its place.
    VALUE original;
    ID bindCallId;
};
ForkState state = {nullptr, Qnil, 0};
}  // namespace

// In both processes once the fork is done, and in this one alone when it
// failed or never came. In the child the other threads' waiters are gone;
// the engine then passes to the first of this thread's own (a wait that a
// signal handler forked from), as it does in the parent to the first in
// line.
static void settle(GuardedFork* fork) {
    if (fork->settled) return;
    fork->settled = true;
    if (getpid() != fork->parent) keepOnlyThisThreadsWaiters();
    if (fork->holdsEngine) fork->handOver = leaveEngine();
}

namespace {
struct Onward {
    int argc;
    const VALUE* argv;
    GuardedFork* fork;
    bool original;
};
}  // namespace

// Keywords pass on as given (Ruby 2.7 and later tell them apart).
static VALUE callSuper(int argc, const VALUE* argv) {
#ifdef RB_PASS_CALLED_KEYWORDS
    return rb_call_super_kw(argc, argv, RB_PASS_CALLED_KEYWORDS);
#else
    return rb_call_super(argc, argv);
#endif
}

static VALUE goOnward(VALUE arg) {
    Onward* onward = reinterpret_cast<Onward*>(arg);
    if (onward->original) return rb_funcall(state.original, state.bindCallId, 1, rb_mProcess);
    return callSuper(onward->argc, onward->argv);
}

// Out of the list wherever it is: once the fork gave the engine back,
// another thread's fork may have entered above it.
static void forget(GuardedFork* fork) {
    for (GuardedFork** link = &state.inProgress; *link; link = &(*link)->outer) {
        if (*link != fork) continue;
        *link = fork->outer;
        return;
    }
}

static VALUE endFork(VALUE arg) {
    GuardedFork* fork = reinterpret_cast<Onward*>(arg)->fork;
    forget(fork);
    settle(fork);
    return Qnil;
}

// Takes the engine as a call would, waiting in line (interruptibly, the
// thread asleep without the interpreter's lock, a fiber under a scheduler
// through it), before any other library's fork hook runs, so that nothing
// they hold is held while waiting; the fork itself gives it back at once
// (innermostFork), before those hooks go on in either process. Forking
// code that runs inside a call of its own (a conversion's Ruby code)
// cannot wait for that call: it forks at once and carries the call into
// the child, where its thread lives on and ends it.
static VALUE forkHoldingEngine(int argc, const VALUE* argv, bool original) {
    GuardedFork fork = {rb_fiber_current(), getpid(), false, false, 0, state.inProgress};
    fork.holdsEngine = enterEngine();
    // Ruby code runs before the fork (hooks, TracePoints): a call it makes
    // on this fiber nests in the held engine.
    if (fork.holdsEngine) nameEngineOwner();
    state.inProgress = &fork;
    Onward onward = {argc, argv, &fork, original};
    VALUE result = rb_ensure(rubyCallback(goOnward), reinterpret_cast<VALUE>(&onward), rubyCallback(endFork), reinterpret_cast<VALUE>(&onward));
    if (RB_UNLIKELY(fork.handOver)) rb_jump_tag(fork.handOver);
    return result;
}

// The fork of this fiber's entry (Kernel#fork and the rest) not yet made.
static GuardedFork* entryOfThisFiber() {
    VALUE fiber = rb_fiber_current();
    for (GuardedFork* fork = state.inProgress; fork; fork = fork->outer) {
        if (fork->fiber == fiber && !fork->settled) return fork;
    }
    return nullptr;
}

static VALUE callOriginal(VALUE) { return rb_funcall(state.original, state.bindCallId, 1, rb_mProcess); }

static VALUE settleEntry(VALUE arg) {
    settle(reinterpret_cast<GuardedFork*>(arg));
    return Qnil;
}

// In place of Process._fork, below every hook other libraries prepend
// there: the fork itself, with the engine given back as soon as it is
// made. Reached without an entry of ours (Process._fork called directly,
// open("|-")), it takes the engine itself.
static VALUE innermostFork(VALUE) {
    GuardedFork* entry = entryOfThisFiber();
    if (!entry) return forkHoldingEngine(0, nullptr, true);
    return rb_ensure(rubyCallback(callOriginal), Qnil, rubyCallback(settleEntry), reinterpret_cast<VALUE>(entry));
}

static VALUE guardedFork(int argc, VALUE* argv, VALUE) { return forkHoldingEngine(argc, argv, false); }

// IO.popen forks only for the command "-".
static VALUE guardedPopen(int argc, VALUE* argv, VALUE) {
    const int command = argc > 1 && RB_TYPE_P(argv[0], T_HASH) ? 1 : 0;
    VALUE given = argc > command ? argv[command] : Qnil;
    const bool forks = RB_TYPE_P(given, T_STRING) && RSTRING_LEN(given) == 1 && RSTRING_PTR(given)[0] == '-';
    if (!forks) return callSuper(argc, argv);
    return forkHoldingEngine(argc, argv, false);
}

static VALUE methodOwner(VALUE method) { return rb_funcall(method, idFor("owner"), 0); }

// Process._fork's own definition, past any module prepended before this
// extension loaded; nil if it cannot be found.
static VALUE ownFork(VALUE singleton) {
    VALUE method = rb_funcall(rb_funcall(rb_mProcess, idFor("method"), 1, symbolFor("_fork")),
                              idFor("unbind"), 0);
    while (!NIL_P(method) && methodOwner(method) != singleton) {
        method = rb_funcall(method, idFor("super_method"), 0);
    }
    return method;
}

static VALUE defineGuard(VALUE under, const char* name, VALUE target, const char* method, VALUE (*fn)(int, VALUE*, VALUE),
                         bool isPrivate) {
    VALUE guard = rb_define_module_under(under, name);
    if (isPrivate) {
        rb_define_private_method(guard, method, RUBY_METHOD_FUNC(fn), -1);
    } else {
        rb_define_method(guard, method, RUBY_METHOD_FUNC(fn), -1);
    }
    rb_prepend_module(target, guard);
    return guard;
}

void guardForks() {
    if (!rb_respond_to(rb_mProcess, idFor("_fork"))) return;
    VALUE singleton = rb_singleton_class(rb_mProcess);
    state.original = ownFork(singleton);
    if (NIL_P(state.original)) return;
    rb_gc_register_address(&state.original);
    state.bindCallId = idFor("bind_call");
    /*
     * Document-module: RubyNxApi::ForkGuard
     *
     * Prepended to Process's singleton class (Ruby 3.1 and later), beside
     * its kin for Kernel#fork, Kernel.fork and IO.popen("-"): a fork waits
     * until no RubyNxApi call is inside the engine, before other
     * libraries' fork hooks run, so that the child starts with an engine
     * no call is inside. Process._fork itself gives the engine back as
     * soon as the fork is made, so that those hooks find it free in either
     * process. A fork made inside a call (from a conversion's Ruby code)
     * goes ahead at once and carries that call into the child.
     */
    VALUE module = rb_define_module("RubyNxApi");
    VALUE guard = defineGuard(module, "ForkGuard", singleton, "fork", guardedFork, false);
    // Process.daemon forks below Process._fork; it returns only in the daemon.
    if (rb_respond_to(rb_mProcess, idFor("daemon"))) {
        rb_define_method(guard, "daemon", RUBY_METHOD_FUNC(guardedFork), -1);
    }
    defineGuard(guard, "KernelFork", rb_singleton_class(rb_mKernel), "fork", guardedFork, false);
    defineGuard(guard, "ObjectFork", rb_mKernel, "fork", guardedFork, true);
    defineGuard(guard, "Popen", rb_singleton_class(rb_cIO), "popen", guardedPopen, false);
    // Replaced in its own class, so that every hook prepended there, before
    // or after this, runs around it.
    rb_remove_method(singleton, "_fork");
    rb_define_method(singleton, "_fork", RUBY_METHOD_FUNC(innermostFork), 0);
}
