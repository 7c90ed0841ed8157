#include "support/thread_interrupts.h"

#include <dlfcn.h>
#include <unistd.h>

#include "support/error_info.h"
#include "support/ruby_callbacks.h"
#include "support/ruby_values.h"

ThreadInterruptSlots threadInterruptSlots = {-1, -1};

namespace {
// The collector's walk over what one object refers to, which the
// interpreter exports for its objspace library. Looked up, not linked, so
// that an interpreter without it still loads the extension.
typedef void (*ReachableWalk)(VALUE, void (*)(VALUE, void*), void*);

constexpr int candidatesKept = 64;
// The two slots lie well inside the first kilobyte of the structure in
// every interpreter from 2.6 on. The structure is read a word at a time,
// only until both are found, and through a pipe: should they be missing,
// a read past the structure's end into an unmapped page fails the read,
// not the process.
constexpr size_t structureRead = 4096;

struct Discovery {
    VALUE thread;
    VALUE module;
    // { module => :never }, and the one that lets only the probe through.
    VALUE mask;
    VALUE drain;
    VALUE probe;
    VALUE never;
    ReachableWalk walk;
    // Arrays the thread refers to whose last element is the probe, or a
    // Hash of one entry (a mask perhaps).
    int queues;
    int masks;
    VALUE queue[candidatesKept];
    VALUE maskCandidates[candidatesKept];
    VALUE maskFound;
    long masksInside;
    bool found;
};
}  // namespace

// A probe is raised as it is: Thread#raise asks it for its exception.
static VALUE probeItself(int, VALUE*, VALUE self) {
    return self;
}

static void collect(VALUE object, void* data) {
    Discovery* d = static_cast<Discovery*>(data);
    if (!RB_TYPE_P(object, T_ARRAY) || RARRAY_LEN(object) == 0) return;
    VALUE last = RARRAY_AREF(object, RARRAY_LEN(object) - 1);
    if (last == d->probe) {
        if (d->queues < candidatesKept) d->queue[d->queues] = object;
        ++d->queues;
    } else if (RB_TYPE_P(last, T_HASH) && RHASH_SIZE(last) == 1) {
        if (d->masks < candidatesKept) d->maskCandidates[d->masks] = object;
        ++d->masks;
    }
}

static int isProbeMaskEntry(VALUE key, VALUE value, VALUE data) {
    Discovery* d = reinterpret_cast<Discovery*>(data);
    if (key != d->module || value != d->never) d->maskFound = Qfalse;
    return ST_STOP;
}

static bool isProbeMask(Discovery* d, VALUE hash) {
    d->maskFound = Qtrue;
    rb_hash_foreach(hash, rubyCallback(isProbeMaskEntry), reinterpret_cast<VALUE>(d));
    return d->maskFound == Qtrue;
}

namespace {
struct Slots {
    long queue;
    long masks;
};
}  // namespace

// The offsets of the first words of the structure holding queue and masks,
// or -1 for one not found.
static Slots findSlots(const char* structure, VALUE queue, VALUE masks) {
    Slots slots = {-1, -1};
    int ends[2];
    if (pipe(ends) != 0) return slots;
    for (size_t at = 0; at < structureRead && (slots.queue < 0 || slots.masks < 0); at += sizeof(VALUE)) {
        VALUE word = 0;
        if (write(ends[1], structure + at, sizeof word) != static_cast<ssize_t>(sizeof word) ||
            read(ends[0], &word, sizeof word) != static_cast<ssize_t>(sizeof word)) {
            break;
        }
        if (word == queue && slots.queue < 0) slots.queue = static_cast<long>(at);
        if (word == masks && slots.masks < 0) slots.masks = static_cast<long>(at);
    }
    close(ends[0]);
    close(ends[1]);
    return slots;
}

static VALUE insideMask(RB_BLOCK_CALL_FUNC_ARGLIST(, data)) {
    (void)argc;
    (void)argv;
    (void)blockarg;
    Discovery* d = reinterpret_cast<Discovery*>(data);
    rb_funcall(d->thread, idFor("raise"), 1, d->probe);
    d->walk(d->thread, collect, d);
    if (d->queues != 1 || d->masks > candidatesKept) return Qnil;
    VALUE maskStack = Qnil;
    for (int i = 0; i < d->masks; ++i) {
        if (!isProbeMask(d, RARRAY_AREF(d->maskCandidates[i], RARRAY_LEN(d->maskCandidates[i]) - 1))) continue;
        if (!NIL_P(maskStack)) return Qnil;
        maskStack = d->maskCandidates[i];
    }
    if (NIL_P(maskStack)) return Qnil;
    const Slots slots = findSlots(threadStructure(d->thread), d->queue[0], maskStack);
    if (slots.queue < 0 || slots.masks < 0) return Qnil;
    threadInterruptSlots = {slots.queue, slots.masks};
    d->masksInside = RARRAY_LEN(maskStack);
    RB_GC_GUARD(maskStack);
    return Qnil;
}

VALUE checkInterruptsInBlock(RB_BLOCK_CALL_FUNC_ARGLIST(yielded, data)) {
    (void)yielded;
    (void)data;
    (void)argc;
    (void)argv;
    (void)blockarg;
    rb_thread_check_ints();
    return Qnil;
}

static VALUE drainProbe(VALUE data) {
    Discovery* d = reinterpret_cast<Discovery*>(data);
    return rb_block_call(rb_cThread, idFor("handle_interrupt"), 1, &d->drain, rubyCallback(checkInterruptsInBlock),
                         Qnil);
}

// Takes the probe out of the queue, if it is there: true when it came.
static bool drained(Discovery* d) {
    int tag = 0;
    rb_protect(drainProbe, reinterpret_cast<VALUE>(d), &tag);
    const bool came = tag && rb_errinfo() == d->probe;
    rb_set_errinfo(Qnil);
    return came;
}

static VALUE raiseProbe(VALUE data) {
    Discovery* d = reinterpret_cast<Discovery*>(data);
    return rb_funcall(d->thread, idFor("raise"), 1, d->probe);
}

// Inside a second mask of the same kind, so that the probe still waits
// once the first is popped.
static VALUE outerMask(RB_BLOCK_CALL_FUNC_ARGLIST(, data)) {
    (void)argc;
    (void)argv;
    (void)blockarg;
    Discovery* d = reinterpret_cast<Discovery*>(data);
    rb_block_call(rb_cThread, idFor("handle_interrupt"), 1, &d->mask, rubyCallback(insideMask), data);
    if (!threadInterruptsKnown()) return Qnil;
    char* thread = threadStructure(d->thread);
    VALUE masks = interruptMasks(thread);
    VALUE queue = interruptQueue(thread);
    d->found = RB_TYPE_P(masks, T_ARRAY) && RB_TYPE_P(queue, T_ARRAY) && RARRAY_LEN(masks) == d->masksInside - 1 &&
               drained(d);
    return Qnil;
}

static VALUE discover(VALUE data) {
    Discovery* d = reinterpret_cast<Discovery*>(data);
    rb_block_call(rb_cThread, idFor("handle_interrupt"), 1, &d->mask, rubyCallback(outerMask), data);
    if (!d->found) return Qnil;
    // A mask pushed here holds the probe back as one pushed by
    // Thread.handle_interrupt does; popped, it lets it go.
    d->found = false;
    char* thread = threadStructure(d->thread);
    const long waiting = RARRAY_LEN(interruptQueue(thread));
    rb_ary_push(interruptMasks(thread), d->mask);
    int tag = 0;
    rb_protect(raiseProbe, data, &tag);
    const bool heldBack = !tag && RARRAY_LEN(interruptQueue(thread)) == waiting + 1;
    rb_ary_pop(interruptMasks(thread));
    if (tag) rb_set_errinfo(Qnil);
    d->found = drained(d) && heldBack;
    return Qnil;
}

void initThreadInterrupts() {
    Discovery d = {};
    d.walk = reinterpret_cast<ReachableWalk>(dlsym(RTLD_DEFAULT, "rb_objspace_reachable_objects_from"));
    VALUE thread = rb_thread_current();
    if (!d.walk || !RTYPEDDATA_P(thread)) return;
    VALUE savedError = rb_errinfo();
    d.thread = thread;
    d.never = symbolFor("never");
    d.module = rb_module_new();
    rb_define_method(d.module, "exception", RUBY_METHOD_FUNC(probeItself), -1);
    d.mask = newIdentityHash();
    rb_hash_aset(d.mask, d.module, d.never);
    rb_obj_freeze(d.mask);
    d.drain = newIdentityHash();
    rb_hash_aset(d.drain, rb_cObject, d.never);
    rb_hash_aset(d.drain, d.module, symbolFor("immediate"));
    rb_obj_freeze(d.drain);
    d.probe = rb_obj_alloc(rb_eRuntimeError);
    rb_funcall(d.probe, idFor("set_backtrace"), 1, rb_ary_new());
    rb_extend_object(d.probe, d.module);
    int tag = 0;
    rb_protect(discover, reinterpret_cast<VALUE>(&d), &tag);
    if (tag || !d.found) {
        threadInterruptSlots = {-1, -1};
        // Whatever step failed, the probe must not stay queued for the
        // thread that required the extension.
        drained(&d);
    }
    restoreErrorInfo(savedError);
    RB_GC_GUARD(savedError);
    RB_GC_GUARD(thread);
}
