#include "lock/owner_watch.h"

#include <unistd.h>

#include "support/error_info.h"
#include "support/ruby_callbacks.h"
#include "support/ruby_values.h"

namespace {
struct WatchState {
    void (*ended)(VALUE thread);
    // Flat triples: the watched thread, its watcher, the process that
    // started the watcher (after a fork the watchers are gone). Hidden, so
    // that no Ruby code can reach it; compared by identity only.
    VALUE watches;
    ID joinId;
    ID aliveId;
    ID nameId;
    // Set at exit, before the interpreter kills its threads: a watcher
    // killed then stays dead.
    bool exiting;
};
WatchState state = {nullptr, Qnil, 0, 0, 0, false};
}  // namespace

static void markExiting(VALUE) { state.exiting = true; }

void initOwnerWatch(void (*ended)(VALUE thread)) {
    state.ended = ended;
    state.watches = rb_obj_hide(rb_ary_new());
    rb_gc_register_mark_object(state.watches);
    state.joinId = idFor("join");
    state.aliveId = idFor("alive?");
    state.nameId = idFor("name=");
    rb_set_end_proc(markExiting, Qnil);
}

// The index of thread's watch made in this process, or -1.
static long findWatch(VALUE thread) {
    const VALUE pid = INT2FIX(getpid());
    for (long i = 0; i + 2 < RARRAY_LEN(state.watches); i += 3) {
        if (RARRAY_AREF(state.watches, i) == thread && RARRAY_AREF(state.watches, i + 2) == pid) return i;
    }
    return -1;
}

static void forgetWatch(VALUE thread, VALUE watcher) {
    for (long i = 0; i + 2 < RARRAY_LEN(state.watches); i += 3) {
        if (RARRAY_AREF(state.watches, i) != thread || RARRAY_AREF(state.watches, i + 1) != watcher) continue;
        for (int k = 0; k < 3; ++k) rb_ary_delete_at(state.watches, i);
        return;
    }
}

// Stale watches (their process forked since) are dropped as new ones come.
static void forgetOtherProcesses() {
    const VALUE pid = INT2FIX(getpid());
    for (long i = 0; i + 2 < RARRAY_LEN(state.watches);) {
        if (RARRAY_AREF(state.watches, i + 2) == pid) {
            i += 3;
            continue;
        }
        for (int k = 0; k < 3; ++k) rb_ary_delete_at(state.watches, i);
    }
}

static VALUE joinThread(VALUE thread) { return rb_funcall(thread, state.joinId, 0); }
static VALUE threadAlive(VALUE thread) { return rb_funcall(thread, state.aliveId, 0); }

namespace {
struct Watch {
    VALUE thread;
    bool ended;
};
}  // namespace

// A join raises what the thread died of, or what is raised into the
// watcher: either way the watch asks again. Anything else (a kill, the
// process ending) ends the watch.
static VALUE waitForEnd(VALUE arg) {
    Watch* watch = reinterpret_cast<Watch*>(arg);
    for (;;) {
        int tag = 0;
        rb_protect(joinThread, watch->thread, &tag);
        if (tag) {
            if (!isException(rb_errinfo())) rb_jump_tag(tag);
            rb_set_errinfo(Qnil);
        }
        VALUE alive = rb_protect(threadAlive, watch->thread, &tag);
        if (tag) {
            if (!isException(rb_errinfo())) rb_jump_tag(tag);
            rb_set_errinfo(Qnil);
            continue;
        }
        if (!RTEST(alive)) break;
    }
    watch->ended = true;
    return Qnil;
}

static VALUE startWatch(VALUE thread);

static VALUE restartWatch(VALUE thread) {
    int tag = 0;
    rb_protect(startWatch, thread, &tag);
    return Qnil;
}

// Also when the watcher is killed: a watch still needed starts again.
// (rb_ensure puts back the error record after this.)
static VALUE watchDone(VALUE arg) {
    Watch* watch = reinterpret_cast<Watch*>(arg);
    forgetWatch(watch->thread, rb_thread_current());
    if (watch->ended) {
        state.ended(watch->thread);
    } else if (!state.exiting) {
        restartWatch(watch->thread);
    }
    return Qnil;
}

static VALUE watchThread(void* arg) {
    Watch watch = {reinterpret_cast<VALUE>(arg), false};
    rb_ensure(rubyCallback(waitForEnd), reinterpret_cast<VALUE>(&watch), rubyCallback(watchDone), reinterpret_cast<VALUE>(&watch));
    RB_GC_GUARD(watch.thread);
    return Qnil;
}

static VALUE startWatch(VALUE thread) {
    forgetOtherProcesses();
    VALUE watcher = rb_thread_create(rubyCallback(watchThread), reinterpret_cast<void*>(thread));
    rb_ary_push(state.watches, thread);
    rb_ary_push(state.watches, watcher);
    rb_ary_push(state.watches, INT2FIX(getpid()));
    rb_funcall(watcher, state.nameId, 1, rb_str_new_cstr("rubynxapi23 engine owner watch"));
    return watcher;
}

void watchOwnerThread(VALUE thread) {
    if (thread == Qfalse || thread == rb_thread_main() || findWatch(thread) >= 0) return;
    startWatch(thread);
}
