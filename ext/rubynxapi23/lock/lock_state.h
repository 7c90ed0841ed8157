// The engine lock's state, shared by the lock (engine_lock.cpp) and its
// line of waiters (engine_line.cpp) and by nothing else.
//
// Invariants, under the interpreter's lock, between any two of the lock's
// functions (checked after each in RUBYNXAPI23_DEBUG builds):
//  1. Nobody waits for a free engine: a waiter in line means busy.
//  2. The line has no cycle and no waiter twice.
//  3. A waiter in line has not been handed the engine. One handed it is out
//     of line and named the owner; it takes the engine, or passes it on if
//     an exception came first.
//  4. The owner's name is current (named) from the first Ruby code run for
//     the call in the engine, and from a hand-over; a nested call makes it
//     stale until it runs Ruby code itself, and gives the outer name back.
//  5. Waiters are handed the engine in line order. A waiter that waits again
//     on the same fiber (a signal handler calling the engine while its
//     thread waits) goes before that fiber's earlier wait.
#ifndef RUBYNXAPI23_LOCK_STATE_H
#define RUBYNXAPI23_LOCK_STATE_H

#include <sys/types.h>

#include <ruby.h>

#include "lock/engine_owner.h"
#include "support/hidden.h"

// Free, taken with the owner's name left from an earlier call or fiber (no
// Ruby code has run for the call yet), or taken and named.
enum EngineState : unsigned char { engineFree, engineTaken, engineNamed };

// One thread's or fiber's wait for the engine, in a hidden object of its
// own (no Ruby code can reach, copy or dump it), kept alive by the line
// while in it and by its waiting frame until it takes the engine. A waiter
// whose thread is gone (the process forked) still points at live memory.
struct EngineWaiter {
    VALUE self;
    VALUE fiber;
    VALUE thread;
    // The fiber's scheduler, which it waits through; nil for a thread.
    VALUE scheduler;
    // A thread's own hidden Mutex to sleep on, in which a wake-up is never
    // lost to a signal handler's sleep; nil in a signal handler, where no
    // Mutex may be locked.
    VALUE mutex;
    // The process it began waiting in: after a fork only the forking thread
    // lives on, and a waiter of any other never takes the engine.
    pid_t pid;
    bool handedOver;
    bool took;
    EngineWaiter* next;
};

struct LockState {
    EngineState engine;
    EngineOwner owner;
    // First to be handed the engine first.
    EngineWaiter* line;
    // What a scheduler is told a fiber waits for.
    VALUE blocker;
    // Holds every interrupt back while a scheduler is asked to wake a fiber.
    VALUE holdAll;
    ID aliveId;
    ID handleInterruptId;
};
extern LockState lock RUBYNXAPI23_HIDDEN;

#ifdef RUBYNXAPI23_DEBUG
void checkInvariants() RUBYNXAPI23_HIDDEN;
#else
inline void checkInvariants() {}
#endif

#endif
