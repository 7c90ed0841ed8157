// Entry of the extension: the interpreter calls Init_rubynxapi23 once, on
// the thread that requires it.
#include <ruby.h>

#include "bridge_state.h"
#include "call_bridge.h"
#include "call_in_progress.h"
#include "engine_loader.h"
#include "engine_lock.h"
#include "fork_guard.h"

extern "C" __attribute__((visibility("default"))) void Init_rubynxapi23(void) {
    // The service table is constant: complete whatever loading does.
    loadEngine();
    // A fiber waiting under a scheduler is shown to it as waiting for RubyNxApi.
    initEngineLock(rb_define_module("RubyNxApi"));
    initCallInProgress();
    // Only a resolved engine publishes anything: a failed require defines nothing.
    defineRubyNxApi();
    guardForks();
}
