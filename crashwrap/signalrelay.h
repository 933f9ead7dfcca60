// The parent's signal relay: while the child runs, every catchable signal is caught and
// passed on to the child.
//
// Process-wide state: one relay at a time. The handler runs on whichever thread has the
// signal unblocked; the wrapper runs on one thread and expects no others, so the handler
// interrupts the waiting thread itself, which makes "stop forwarding, then reap" safe
// against passing a signal on to a recycled process id.
//
// The child is started sharing the parent's memory until it executes the program, and
// it inherits the relay's handlers for that short time. A signal that reaches the child
// then is not passed on: the handler, finding itself in another process than the one
// that called Catch, sets the signal's default disposition and sends the signal again,
// so that it acts as it would have after exec, which resets every handled signal.
#pragma once

#include <sys/types.h>

namespace crashwrap::signalrelay {

// Saves the current dispositions and installs the relay's handler for every signal that
// can be caught. SIGCHLD is not passed on: its handler only interrupts the thread, so that
// a wait with SIGCHLD unblocked (ppoll) ends when the child does; it is installed with
// SA_NOCLDSTOP, so a child that stops sends none. Signals that arrive before Forward are
// remembered.
void Catch();

// Starts passing signals on to pid, first those remembered since Catch.
void Forward(pid_t pid);

// Stops passing signals on; later ones are dropped until Restore.
void StopForwarding();

// For the child between its start and exec: puts back the dispositions that were
// ignored when Catch ran. Exec resets every handled signal to its default and keeps
// ignored ones ignored, so these are the only ones that the child must set itself.
// Raw system calls only (rawsyscall.h).
void RestoreIgnoredInChild();

// Puts back every disposition saved by Catch.
void Restore();

}  // namespace crashwrap::signalrelay
