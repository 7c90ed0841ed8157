// A thread that ends (or is killed) while one of its fibers is suspended
// inside a call never gives the engine back itself. Each owner thread that
// others queue behind is watched by a thread of ours that waits for it to
// end and then reports it, as a Mutex held by a fiber of an ended thread is
// handed to its waiter.
//
// The watch cannot be stopped from Ruby code: an exception raised into it
// is absorbed and the watch goes on, and a watch that is killed starts
// again, unless the process is exiting.
#ifndef RUBYNXAPI23_OWNER_WATCH_H
#define RUBYNXAPI23_OWNER_WATCH_H

#include <ruby.h>

// ended(thread) runs on the watching thread once thread has ended.
void initOwnerWatch(void (*ended)(VALUE thread));

// Makes sure thread is watched (the main thread never is: the process ends
// with it). Starting a watch runs Ruby code: an exception met there is
// raised here.
void watchOwnerThread(VALUE thread);

#endif
