#include "owner_watch.h"

#include "call_in_progress.h"
#include "engine_lock.h"

// Owner thread => the thread watching it, by identity.
static VALUE watchers = Qnil;
static ID joinId;
static ID nameId;
static ID aliveId;

void initOwnerWatch() {
    watchers = rb_hash_new();
    rb_funcall(watchers, rb_intern2("compare_by_identity", 19), 0);
    rb_gc_register_address(&watchers);
    joinId = rb_intern2("join", 4);
    nameId = rb_intern2("name=", 5);
    aliveId = rb_intern2("alive?", 6);
}

static VALUE joinOwner(VALUE owner) { return rb_funcall(owner, joinId, 0); }

// On the watching thread. A join raises what the owner died of, and ends
// early when the watch itself is interrupted (the interpreter's deadlock
// check, the process ending): the lock itself checks the owner is gone.
static VALUE watchOwner(void* arg) {
    VALUE owner = reinterpret_cast<VALUE>(arg);
    int tag = 0;
    rb_protect(joinOwner, owner, &tag);
    rb_set_errinfo(Qnil);
    rb_hash_delete(watchers, owner);
    handOnFromEndedOwner(owner);
    RB_GC_GUARD(owner);
    return Qnil;
}

static VALUE startWatch(VALUE owner) {
    VALUE watcher = rb_thread_create(watchOwner, reinterpret_cast<void*>(owner));
    rb_funcall(watcher, nameId, 1, rb_str_new_cstr("rubynxapi23 engine owner watch"));
    rb_hash_aset(watchers, owner, watcher);
    return Qnil;
}

void watchOwnerThread(VALUE thread) {
    // The main thread cannot be joined, and the process ends with it.
    if (thread == Qfalse || thread == rb_thread_current() || thread == rb_thread_main()) return;
    // A watcher that is gone (the process forked since) watches nothing.
    VALUE watcher = rb_hash_lookup2(watchers, thread, Qnil);
    if (!NIL_P(watcher) && RTEST(rb_funcall(watcher, aliveId, 0))) return;
    // The record may be control flow parked on the leaving call (a throw,
    // a kill), which rb_set_errinfo refuses: only a failed start touches it.
    VALUE savedError = rb_errinfo();
    int tag = 0;
    rb_protect(startWatch, thread, &tag);
    if (tag) restoreErrorInfo(savedError);
    RB_GC_GUARD(savedError);
}
