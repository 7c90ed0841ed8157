// The line of threads and fibers waiting for a busy engine, and how the
// engine is handed to the first of them.
//
// Handing the engine over runs no Ruby code and checks no interrupt: the
// next owner is named, then woken, with nothing between that could run a
// signal handler, deliver an interrupt or unwind. Only a waiter under a
// fiber scheduler is woken through the scheduler, which is Ruby code; that
// is the last step, with interrupts held back.
#ifndef RUBYNXAPI23_ENGINE_LINE_H
#define RUBYNXAPI23_ENGINE_LINE_H

#include <ruby.h>

#include "support/hidden.h"

void initEngineLine();

// Marks every waiter in line.
void markLine() RUBYNXAPI23_HIDDEN;

// Gives the engine to the first waiter still alive, or frees it. Returns
// the tag of an exception raised by a scheduler asked to wake a fiber.
int handOffEngine() RUBYNXAPI23_HIDDEN;

// Waits in line until handed the engine (the thread asleep without the
// interpreter's lock, a fiber through scheduler unless it is nil). An
// exception ends the wait holding nothing: a waiter handed the engine
// before it came passes it on.
void waitInLine(VALUE fiber, VALUE thread, VALUE scheduler) RUBYNXAPI23_HIDDEN;

// In a forked child, where only the forking thread lives on: takes every
// other thread's waiter out of the line (their threads are gone and never
// leave it themselves), keeping this thread's own, one a signal handler
// forked from among them.
void keepOnlyThisThreadsWaiters() RUBYNXAPI23_HIDDEN;

#endif
