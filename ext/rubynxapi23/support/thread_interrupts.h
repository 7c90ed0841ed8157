// A thread's own record of its asynchronous exceptions: the queue of those
// waiting to be delivered, and the stack of masks Thread.handle_interrupt
// pushes, which says which of them wait. Both are Arrays the interpreter
// keeps in its thread structure; nothing public reads them, and pushing a
// mask through Thread.handle_interrupt costs as much as a short
// conversion. So they are found once, at load: a mask and an exception of
// the extension's own are put where the interpreter keeps them, the
// thread's references are listed by the collector's own walk, and the
// slots holding them are located in the thread structure. Found only when
// every step agrees; otherwise threadInterruptsKnown() is false and the
// callers keep to Thread.handle_interrupt.
#ifndef RUBYNXAPI23_THREAD_INTERRUPTS_H
#define RUBYNXAPI23_THREAD_INTERRUPTS_H

#include <ruby.h>

#include "support/hidden.h"

struct ThreadInterruptSlots {
    // Byte offsets in the thread structure; -1 until found.
    long queue;
    long masks;
};
extern ThreadInterruptSlots threadInterruptSlots RUBYNXAPI23_HIDDEN;

// A block for Thread.handle_interrupt that lets in what its mask allows.
VALUE checkInterruptsInBlock(RB_BLOCK_CALL_FUNC_ARGLIST(yielded, data));

// At load, on the thread that requires the extension, when no Ruby code of
// ours is running. Runs Ruby code; raises nothing.
void initThreadInterrupts();

inline bool threadInterruptsKnown() {
    return threadInterruptSlots.masks >= 0;
}

// The interpreter's structure for thread, a Thread. The structure stays in
// place for the thread's life; the Arrays it refers to may move, so they
// are read afresh each time.
inline char* threadStructure(VALUE thread) {
    return static_cast<char*>(RTYPEDDATA_DATA(thread));
}

// The queue: exceptions raised into the thread and not yet delivered.
inline VALUE interruptQueue(char* thread) {
    return *reinterpret_cast<VALUE*>(thread + threadInterruptSlots.queue);
}

// The masks, innermost last.
inline VALUE interruptMasks(char* thread) {
    return *reinterpret_cast<VALUE*>(thread + threadInterruptSlots.masks);
}

#endif
