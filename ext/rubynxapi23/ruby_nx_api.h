#ifndef RUBYNXAPI23_RUBY_NX_API_H
#define RUBYNXAPI23_RUBY_NX_API_H

#include <ruby.h>

VALUE callMethod(int argc, VALUE* argv, VALUE self);

// Publishes RubyNxApi: callMethod and the four constants, in that order.
void defineRubyNxApi();

#endif
