#include "fork_guard.h"

#include <unistd.h>

#include "engine_lock.h"

namespace {
struct GuardedFork {
    int argc;
    const VALUE* argv;
    pid_t parent;
    // Taken for the fork, rather than a call this fork runs inside.
    bool holdsEngine;
    // The tag of an exception raised while waking the next waiter.
    int handOver;
};
}  // namespace

static VALUE forkOnward(VALUE arg) {
    GuardedFork* fork = reinterpret_cast<GuardedFork*>(arg);
    return rb_call_super(fork->argc, fork->argv);
}

// Runs in both processes once the fork is done, and in this one alone when
// it failed. In the child the other threads' waiters are gone; the engine
// then passes to the first of this thread's own (a wait that a signal
// handler forked from), as it does in the parent to the first in line.
static VALUE settleAfterFork(VALUE arg) {
    GuardedFork* fork = reinterpret_cast<GuardedFork*>(arg);
    if (getpid() != fork->parent) keepOnlyThisThreadsWaiters();
    if (fork->holdsEngine) fork->handOver = leaveEngine();
    return Qnil;
}

// Takes the engine as a call would, waiting in line (interruptibly, the
// thread asleep without the interpreter's lock, a fiber under a scheduler
// through it), forks holding it, so that nothing enters between, and gives
// it back on both sides. Forking code that runs inside a call of its own
// (a conversion's Ruby code) cannot wait for that call: it forks at once
// and carries the call into the child, where its thread lives on and ends
// it.
static VALUE forkHoldingEngine(int argc, const VALUE* argv) {
    GuardedFork fork = {argc, argv, getpid(), false, 0};
    fork.holdsEngine = enterEngine();
    // Ruby code runs before the fork (other _fork hooks, TracePoints): a
    // call it makes on this fiber nests in the held engine.
    if (fork.holdsEngine) nameEngineOwner();
    VALUE arg = reinterpret_cast<VALUE>(&fork);
    VALUE result = rb_ensure(forkOnward, arg, settleAfterFork, arg);
    if (RB_UNLIKELY(fork.handOver)) rb_jump_tag(fork.handOver);
    return result;
}

// Process._fork: Kernel#fork, Process.fork and IO.popen("-") come here.
static VALUE guardedFork(VALUE) { return forkHoldingEngine(0, nullptr); }

// Process.daemon forks below Process._fork; it returns only in the daemon.
static VALUE guardedDaemon(int argc, VALUE* argv, VALUE) { return forkHoldingEngine(argc, argv); }

void guardForks() {
    if (!rb_respond_to(rb_mProcess, rb_intern2("_fork", 5))) return;
    /*
     * Document-module: RubyNxApi::ForkGuard
     *
     * Prepended to Process's singleton class (Ruby 3.1 and later): a fork
     * (Kernel#fork, Process.fork, IO.popen("-"), Process.daemon) waits
     * until no RubyNxApi call is inside the engine, so that the child
     * starts with an engine no call is inside. A fork made inside a call
     * (from a conversion's Ruby code) goes ahead at once and carries that
     * call into the child.
     */
    VALUE guard = rb_define_module_under(rb_define_module("RubyNxApi"), "ForkGuard");
    rb_define_method(guard, "_fork", RUBY_METHOD_FUNC(guardedFork), 0);
    if (rb_respond_to(rb_mProcess, rb_intern2("daemon", 6))) {
        rb_define_method(guard, "daemon", RUBY_METHOD_FUNC(guardedDaemon), -1);
    }
    rb_prepend_module(rb_singleton_class(rb_mProcess), guard);
}
