// The parent's signal relay: while the child runs, every catchable signal is caught and
// passed on to the child.
//
// Process-wide state: one relay at a time. The handler runs on whichever thread has the
// signal unblocked; the wrapper runs on one thread and expects no others, so the handler
// interrupts the waiting thread itself, which makes "stop forwarding, then reap" safe
// against passing a signal on to a recycled process id.
#pragma once

#include <sys/types.h>

namespace crashwrap::signalrelay {

// Saves the current dispositions and installs the relay's handler for every signal that
// can be caught, except SIGCHLD, which is set to its default so that the child can be
// waited for. Signals that arrive before Forward are remembered.
void Catch();

// Starts passing signals on to pid, first those remembered since Catch.
void Forward(pid_t pid);

// Stops passing signals on; later ones are dropped until Restore.
void StopForwarding();

// Puts back the dispositions saved by Catch. Async-signal-safe, so that a forked child
// can call it before exec.
void Restore();

}  // namespace crashwrap::signalrelay
