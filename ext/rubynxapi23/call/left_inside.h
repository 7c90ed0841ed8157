// Calls left inside the engine by a fiber that switched away in the middle
// of one: a conversion's Ruby code entered the engine again from another
// fiber, which was suspended before its call returned. The engine takes
// calls back only in the reverse order of entering, so the call around it
// cannot return first: the gate makes such calls leave, and cuts off one
// that will not.
#ifndef RUBYNXAPI23_LEFT_INSIDE_H
#define RUBYNXAPI23_LEFT_INSIDE_H

#include <ruby.h>

#include "call/call_room.h"
#include "support/hidden.h"

// RubyNxApi::SuspendedCallError, under the published module.
void defineCallErrors(VALUE module);

// call's Ruby code left calls inside that are still there. A call cut off
// itself has none of its own inside any more, nor a place among the
// current ones.
inline bool callsLeftInside(CallState* call) {
    return RB_UNLIKELY(callRoom.current != call) && call && call->stop != stopCutOff;
}

// Makes every call inside call (a CallState*) leave, raising into its
// suspended fiber a few times, then cuts off what is still there: it can
// no longer run Ruby code, and call is current again. Raises what it met
// on the way (a kill, a throw) and, for a call that would not leave,
// SuspendedCallError.
VALUE endCallsLeftInside(VALUE call);

// This fiber runs a service for a call that was cut off, rather than for
// the call in progress (one it made, or the one it owns).
bool servingCutOffCall() RUBYNXAPI23_HIDDEN;

// A cut-off call's engine returned: it touches nothing (its place and the
// calls around it may be gone) and raises SuspendedCallError.
[[noreturn]] void endCutOffCall(CallState* call);

#endif
