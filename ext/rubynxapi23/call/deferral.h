// A service's values that need Ruby code are converted inside a deferral:
// the asynchronous exceptions that would pass for a conversion's own error
// (a Thread#raise of a StandardError, a Timeout given such a class) are
// held back (interrupt_mask.h), and one that arrives meanwhile stops the
// call, to be delivered when the engine returns. A service enters one
// deferral, at its first value that needs Ruby code.
#ifndef RUBYNXAPI23_DEFERRAL_H
#define RUBYNXAPI23_DEFERRAL_H

#include <ruby.h>

// Runs body(arg) inside a deferral, through the gate. Returns false when
// body did not run to its end; a body that did keeps what it made, even
// when an interrupt held back for it stops the call as the deferral ends.
bool deferInterrupts(VALUE (*body)(VALUE), void* arg);

// callWorker inside a deferral: a scalar service's value that needs Ruby
// code.
bool callWorkerDeferred(VALUE (*worker)(VALUE), void* record);

// Inside a deferral: an interrupt is waiting for this call, so the
// remaining values of the service are not worth converting.
bool interruptArrived();

#endif
