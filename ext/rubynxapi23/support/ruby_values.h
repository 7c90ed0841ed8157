// Small makers shared by the rooms that keep Ruby values of their own.
#ifndef RUBYNXAPI23_RUBY_VALUES_H
#define RUBYNXAPI23_RUBY_VALUES_H

#include <ruby.h>

// A Hash that compares its keys by identity: no key's own hash or eql?
// (Ruby code) is ever asked.
VALUE newIdentityHash();

// The symbol for a name given as a literal.
template <size_t N>
inline VALUE symbolFor(const char (&name)[N]) {
    return ID2SYM(rb_intern2(name, static_cast<long>(N - 1)));
}

// An id for a name given as a literal, interned without strlen.
template <size_t N>
inline ID idFor(const char (&name)[N]) {
    return rb_intern2(name, static_cast<long>(N - 1));
}

// Keeps the Ruby values of a room's state alive, and in place, for as long
// as the process lives: mark(state) is called at every collection, through
// one hidden object registered once. type is the room's own, left zeroed
// by the caller (its reserved fields differ between interpreters).
void keepMarked(rb_data_type_t* type, const char* name, void (*mark)(void*), void* state);

#endif
