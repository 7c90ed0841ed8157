// Entry of the extension: the interpreter calls Init_rubynxapi23 once, on
// the thread that requires it. Each room is set up before the rooms above
// it.
#include <ruby.h>

#include "call/call_room.h"
#include "call/error_origin.h"
#include "call/gate.h"
#include "call/interrupt_mask.h"
#include "engine/engine_loader.h"
#include "lock/engine_lock.h"
#include "lock/fork_guard.h"
#include "ruby_nx_api.h"
#include "support/thread_interrupts.h"

extern "C" __attribute__((visibility("default"))) void Init_rubynxapi23(void) {
    // The service table is constant: complete whatever loading does.
    loadEngine();
    initThreadInterrupts();
    // A fiber waiting under a scheduler is shown to it as waiting for RubyNxApi.
    initEngineLock(rb_define_module("RubyNxApi"));
    initCallRoom();
    initInterruptMask();
    initErrorOrigin();
    initGate();
    // Only a resolved engine publishes anything: a failed require defines nothing.
    defineRubyNxApi();
    guardForks();
}
