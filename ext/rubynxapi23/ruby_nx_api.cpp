#include "ruby_nx_api.h"

#include "call/call_life.h"
#include "call/left_inside.h"
#include "convert/service_table.h"
#include "engine/engine_loader.h"
#include "rules/engine_path.h"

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
 * One call at a time is inside the engine: a call from another thread, or
 * from another fiber under a fiber scheduler, waits (interruptibly, and
 * cancellably by the scheduler) until the engine is free; a call made from
 * a conversion proceeds at once.
 */
VALUE callMethod(int argc, VALUE* argv, VALUE) {
    VALUE result = Qnil;
    char errorText[messageSize];
    errorText[0] = '\0';
    requireLoadedEngine();

    // May wait for another thread's or fiber's call to end.
    CallState call;
    openCall(&call);
    const int32_t ok = callEngine(&serviceTable, static_cast<int32_t>(argc), argv, &result, errorText);
    closeCall(&call);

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
    rb_define_const(module, "MajorVer", INT2FIX(interfaceMajor));
    /* Minor version of the engine interface, 0. */
    rb_define_const(module, "MinorVer", INT2FIX(interfaceMinor));
    /* The product's one-line copyright notice. */
    rb_define_const(module, "Copyright", rb_str_new_cstr(copyrightNotice));
    /* The name of this interface, "Nolvex Ruby API". */
    rb_define_const(module, "Id", rb_str_new_cstr("Nolvex Ruby API"));
    defineCallErrors(module);
}
