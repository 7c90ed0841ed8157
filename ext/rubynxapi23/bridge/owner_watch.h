// The engine is handed on when its owner cannot come back: a thread that
// ends (or is killed) while one of its fibers is suspended inside a call
// never returns the engine itself. Each owner thread that others queue
// behind is watched by a thread of ours that waits for it to end and then
// hands the engine to the first caller in line, as a Mutex held by a fiber
// of an ended thread is handed to its waiter.
#ifndef RUBYNXAPI23_OWNER_WATCH_H
#define RUBYNXAPI23_OWNER_WATCH_H

#include <ruby.h>

void initOwnerWatch();

// Callers wait behind thread, which owns the engine: makes sure it is
// watched. Starts no Ruby code on this thread; a watch that cannot be
// started (no threads to be had) is left out.
void watchOwnerThread(VALUE thread);

#endif
