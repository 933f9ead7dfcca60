// sentry: the crash watcher. It runs itself again as its own child under the crash
// wrapper (crashwrap/crashwrap.h) and reports the child's end:
//
//   child exited 0 or s, no crash report   "11111111", exit status 0 or s
//   child killed by a signal, no report     nothing, exit status 0
//   child ended with a crash report         SIGINT to sentry's parent (see panicHandler),
//                                           "PANIC and dying message to orvaneCheck <ppid>",
//                                           exit status 1
//   the wrapper failed                      "22222222", the error on standard error, exit 2
//
// The child does no work: it returns at once, prints nothing and ends with status 0.
// Once the child has ended, the parent ignores SIGPIPE: a line it cannot write (its
// output a pipe whose reader has gone) is dropped and the outcome's status stays.
#pragma once

#include <string>

namespace sentry {

// The crash handler: sends SIGINT to the process that started sentry, prints the notice
// with that process's id and ends the process with status 1. The signal is sent only
// while that process is still sentry's parent: the parent id is unchanged since Main
// began and is not 1. Once sentry has been orphaned the id names whichever process
// adopted it, which must not be hit. Delivery failures are not reported. `output` (the
// crash report) is not used: the wrapper has already written it to standard error.
[[noreturn]] void panicHandler(const std::string& output);

// The main sequence. Ends the process itself in the parent; returns the exit status (0)
// where the process is to end normally: in the child, and in a parent whose child was
// killed by a signal without a crash report.
int Main();

}  // namespace sentry
