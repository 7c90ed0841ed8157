// A call's life, as callMethod sees it: it opens around the engine and
// closes once the engine returns, or ends early when an exception leaves
// through the engine's frames.
#ifndef RUBYNXAPI23_CALL_LIFE_H
#define RUBYNXAPI23_CALL_LIFE_H

#include "call/call_room.h"
#include "support/hidden.h"

// Takes the engine (or nests in the owner's call; may wait for another
// thread's or fiber's call to end) and makes call current.
void openCall(CallState* call) RUBYNXAPI23_HIDDEN;

// Once the engine returned: ends the call and delivers, without returning,
// what stopped it, or an exception raised while handing the engine on.
void closeCall(CallState* call) RUBYNXAPI23_HIDDEN;

// An exception (tag) leaves through the engine from a to-Ruby builder:
// ends the call in progress first, so that the engine is not left busy and
// nothing points at the abandoned call. What stopped the call before goes
// in its place.
[[noreturn]] void leaveCall(int tag) RUBYNXAPI23_HIDDEN;

#endif
