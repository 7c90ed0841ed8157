// The functions handed to rb_ensure, rb_rescue2, rb_block_call and
// rb_thread_create. Ruby 2.6's C++ headers take them as VALUE (*)(...)
// (ANYARGS), to which no function of a real signature converts; from 2.7 on
// they name the real types, and the function goes as it is. The
// interpreter calls it with the arguments of its real type either way.
#ifndef RUBYNXAPI23_RUBY_CALLBACKS_H
#define RUBYNXAPI23_RUBY_CALLBACKS_H

#include <ruby.h>
#include <ruby/version.h>

#if RUBY_API_VERSION_CODE < 20700
using AnyArgsCallback = VALUE (*)(...);

template <typename Result, typename... Args>
inline AnyArgsCallback rubyCallback(Result (*function)(Args...)) {
    return reinterpret_cast<AnyArgsCallback>(function);
}
#else
template <typename Function>
constexpr Function* rubyCallback(Function* function) {
    return function;
}
#endif

#endif
