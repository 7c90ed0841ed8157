#ifndef RUBYNXAPI23_CALL_BRIDGE_H
#define RUBYNXAPI23_CALL_BRIDGE_H

#include <ruby.h>

VALUE callMethod(int argc, VALUE* argv, VALUE self);

// Publishes RubyNxApi: callMethod and the four constants, in that order.
void defineRubyNxApi();

#endif
