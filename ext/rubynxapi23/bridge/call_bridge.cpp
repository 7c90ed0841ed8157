#include "call_bridge.h"

#include "bridge_state.h"
#include "element_workers.h"
#include "engine_path.h"

/*
 * call-seq:
 *   RubyNxApi.callMethod(*args) -> object or nil
 *
 * Hands +args+, exactly as given, to the engine's +runMethod+, which reads
 * them through the conversion services and decides what they mean.
 * Returns the engine's result, or nil when the engine stored none.
 *
 * Raises TypeError carrying the engine's message (each "%" shown as "#")
 * when the engine refuses the call. An exception or jump that is not an
 * error (Interrupt, SystemExit, throw, Thread#kill...) met while a value was
 * being converted, and any Thread#raise or Timeout that arrived meanwhile,
 * is delivered once the engine returns.
 *
 * One thread at a time is inside the engine: a call from another thread
 * waits (interruptibly) until the engine is free; a call made from a
 * conversion on the same thread proceeds at once.
 */
VALUE callMethod(int argc, VALUE* argv, VALUE) {
    VALUE result = Qnil;
    char errorText[messageSize];
    errorText[0] = '\0';
    if (!engineEntry) rb_raise(rb_eLoadError, "%s", sanitizeMessage(loadErrorMessage));

    // May wait for another thread's call to end; a call that takes the
    // engine has no call of its own thread around it.
    const bool holdsEngine = enterEngine();
    CallState* const outer = holdsEngine ? nullptr : currentCall;
    CallState call = {0, false, holdsEngine, outer};
    currentCall = &call;
    rubyCodeRan();
    const int32_t ok = engineEntry(&callbackTable, static_cast<int32_t>(argc), argv, &result, errorText);
    finishCall(outer, holdsEngine);

    if (call.pendingTag) rb_jump_tag(call.pendingTag);
    if (ok) return result;
    // An engine that filled the whole buffer left no NUL of its own.
    errorText[messageSize - 1] = '\0';
    rb_raise(rb_eTypeError, "%s", sanitizeMessage(errorText));
    return Qnil;
}

static const char copyrightNotice[] = "Copyright (C) 2026 Nolvex. All rights reserved.";

// Kept beside callMethod: RDoc finds a method's body only in the file that
// defines it.
void defineRubyNxApi() {
    /*
     * Document-module: RubyNxApi
     *
     * The Ruby front end of the Nolvex chart engine. Every call goes through
     * RubyNxApi.callMethod to the engine library +libnolvex.so+.
     */
    VALUE module = rb_define_module("RubyNxApi");
    rb_define_module_function(module, "callMethod", RUBY_METHOD_FUNC(callMethod), -1);
    /* Major version of the engine interface, 5. */
    rb_define_const(module, "MajorVer", INT2FIX(5));
    /* Minor version of the engine interface, 0. */
    rb_define_const(module, "MinorVer", INT2FIX(0));
    /* The product's one-line copyright notice. */
    rb_define_const(module, "Copyright", rb_str_new_cstr(copyrightNotice));
    /* The name of this interface, "Nolvex Ruby API". */
    rb_define_const(module, "Id", rb_str_new_cstr("Nolvex Ruby API"));
}
