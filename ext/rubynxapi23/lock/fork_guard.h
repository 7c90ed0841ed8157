// A fork copies the engine's memory as it is at that instant. With a call
// inside it on another thread, the child's engine would hold that call for
// ever: the thread does not exist there, so the call never ends, and every
// call the child makes meets the state of an unfinished one. No extension
// can repair a closed engine's state after the fact, so a fork waits for
// the engine instead.
#ifndef RUBYNXAPI23_FORK_GUARD_H
#define RUBYNXAPI23_FORK_GUARD_H

// Prepends RubyNxApi::ForkGuard and its kin over the ways a Ruby process
// forks: Kernel#fork, Kernel.fork, Process.fork, Process.daemon and
// IO.popen("-"). Where the interpreter has Process._fork (3.1 and later),
// which all but Process.daemon fork through, the fork itself is made there
// and gives the engine back at once; before 3.1 each of those methods forks
// by itself, and gives it back as it returns or starts its block.
void guardForks();

#endif
