/* The peer of a bridge call: a C method of arity -1 that does nothing. */
#include <ruby.h>

static VALUE noop(int argc, VALUE* argv, VALUE self) {
    (void)argc;
    (void)argv;
    (void)self;
    return Qnil;
}

__attribute__((visibility("default"))) void Init_nxbench_noop(void) {
    rb_define_module_function(rb_define_module("NxBenchNoop"), "noop", noop, -1);
}
