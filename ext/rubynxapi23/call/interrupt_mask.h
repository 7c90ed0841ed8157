// The interrupt mask a conversion's Ruby code runs under:
// { StandardError => :never, ScriptError => :never, Timeout::Error =>
// :immediate }, by identity. Deferred are the exceptions that, met inside
// a conversion, would be taken for its own failure and swallowed: a
// Thread#raise of an error (RuntimeError by default) or an outer Timeout
// given such a class. Everything else is not deferred, so a conversion
// runs as plain Ruby: its own Timeouts fire inside it, kill and Ctrl-C cut
// it short, and what escapes it goes to the caller. The mask is per thread,
// so while it is in force a thread started by the conversion copies it,
// and the thread's other fibers run under it.
#ifndef RUBYNXAPI23_INTERRUPT_MASK_H
#define RUBYNXAPI23_INTERRUPT_MASK_H

#include <ruby.h>

#include "call/call_room.h"

// At load, when no call is in progress: making the mask calls methods.
void initInterruptMask();

// The mask for a conversion about to run Ruby code, from inside the gate:
// a Timeout loaded since the last mask is added, and Timeout errors the
// caller defers itself stay deferred. Runs Ruby code; raises what arrives
// meanwhile.
VALUE maskForConversion();

// maskForConversion where the thread's masks are known: the first depth
// masks of masks are the caller's, read without running Ruby code, and the mask is
// learned once for call while that stack stays as it is. Runs no Ruby
// code; on a failed allocation returns Qundef with *tag set.
VALUE learnMaskOverCaller(CallState* call, VALUE masks, long depth, int* tag);
inline VALUE maskOverCaller(CallState* call, VALUE masks, long depth, int* tag) {
    if (RB_LIKELY(callRoom.maskHasTimeout && depth == 0)) return callRoom.deferErrors;
    return learnMaskOverCaller(call, masks, depth, tag);
}

// error is a Timeout::Error, asked without loading Timeout or running
// Ruby code: while Timeout is not loaded, nothing is one.
bool isTimeoutError(VALUE error);

#endif
