// A fork copies the engine's memory as it is at that instant. With a call
// inside it on another thread, the child's engine would hold that call for
// ever: the thread does not exist there, so the call never ends, and every
// call the child makes meets the state of an unfinished one. No extension
// can repair a closed engine's state after the fact, so a fork waits for
// the engine instead.
#ifndef RUBYNXAPI23_FORK_GUARD_H
#define RUBYNXAPI23_FORK_GUARD_H

// Prepends RubyNxApi::ForkGuard to Process's singleton class, where the
// interpreter has Process._fork (3.1 and later), which the forks of a Ruby
// process go through (Kernel#fork, Process.fork, IO.popen("-")), and over
// Process.daemon, which forks below it.
void guardForks();

#endif
