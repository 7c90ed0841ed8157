// Entry of the extension: the interpreter calls Init_rubynxapi23 once, on
// the thread that requires it.
#include <ruby.h>

#include "bridge_state.h"
#include "call_bridge.h"
#include "engine_loader.h"

static const char copyrightNotice[] = "Copyright (C) 2026 Nolvex. All rights reserved.";

static void defineRubyNxApi() {
    /*
     * Document-module: RubyNxApi
     *
     * The Ruby front end of the Nolvex chart engine. Every call goes through
     * RubyNxApi.callMethod to the engine library +libnolvex.so+.
     */
    VALUE module = rb_define_module("RubyNxApi");
    rb_define_module_function(module, "callMethod", RUBY_METHOD_FUNC(callMethod), -1);
    /* Major version of the engine interface: 5. */
    rb_define_const(module, "MajorVer", INT2FIX(5));
    /* Minor version of the engine interface: 0. */
    rb_define_const(module, "MinorVer", INT2FIX(0));
    /* The product's one-line copyright notice. */
    rb_define_const(module, "Copyright", rb_str_new_cstr(copyrightNotice));
    /* The name of this interface: "Nolvex Ruby API". */
    rb_define_const(module, "Id", rb_str_new_cstr("Nolvex Ruby API"));
}

extern "C" __attribute__((visibility("default"))) void Init_rubynxapi23(void) {
    // The table comes first so that it is complete whatever loading does.
    fillCallbackTable();
    loadEngine();
    // Only a resolved engine publishes anything: a failed require defines nothing.
    defineRubyNxApi();
}
