// crashwrap: run the program again as its own child and capture the child's crash report.
//
// A program calls Run once, first thing in main. The same call serves both processes:
//
//   - In the child (the environment holds kChildMarkerName=kChildMarkerValue), Run removes
//     the marker from the environment, installs the crash reporter and returns
//     {-1, no error} at once. The reporter writes a report that starts with a line
//     beginning with kReportMarker to standard error and lets the process die of the
//     original failure: an uncaught exception (std::terminate; the report names the
//     exception's type and what()) dies of SIGABRT, a fatal signal (SIGSEGV, SIGBUS,
//     SIGFPE, SIGILL, SIGABRT) of that signal. Those five signals are unblocked first, so
//     that a mask inherited from whoever started the program cannot hide a crash; every
//     other inherited blocked or ignored signal stays as it was.
//
//   - In the parent, Run starts its own running image (a descriptor of /proc/self/exe
//     opened first, so a file replaced or removed meanwhile, as by an upgrade, does not
//     matter and no file is ever run by name) with the link's target as program name
//     (without the " (deleted)" mark of a removed file) and the parent's further arguments, the
//     parent's environment plus the marker, the parent's standard input and output, standard error
//     through a pipe, the parent's descriptors 0, 1 and 2 again as 3, 4 and 5, the parent's
//     signal mask and the parent's ignored signals (every other signal at its default). It
//     copies the pipe to its own standard error while the child runs, holding back a crash
//     report (see reportscanner.h, at most kMaxReportBytes of it), until the child has
//     ended. The child's end decides, not the pipe's: once the child has been reaped,
//     everything that it wrote is in the pipe, and that much is taken without waiting. A
//     descendant of the child that still holds the pipe never delays the outcome; what it
//     writes after the child's end may be lost. The report's raw frames are then resolved to
//     functions and source positions (symbolizer.h), within kSymbolizeLimit; the raw frames
//     stay otherwise. Until the child has ended, every catchable signal is caught, so
//     that none ends the parent, and every one but SIGCHLD is passed on to the child;
//     SIGINT is thereby ignored by the parent itself. Signals that the parent sends itself
//     are not passed on, and a real fault of the parent still ends it. Signals that arrive
//     while the child is being started are passed on once it runs.
//
// Results of the parent:
//   child exited 0                       -> {0, none}; held-back text is written out, the
//                                           handler is not called
//   child exited s != 0 or died of a signal, with a report
//                                        -> the report is written to standard error, then
//                                           crashHandler(report) is called; when it returns,
//                                           {s or -1, none}
//   the same without a report            -> {s, none}, or {-1, none} after a signal
//   own executable cannot be determined  -> {-1, error}
//   child cannot be started              -> {1, error}
//   waiting for the child fails          -> {1, error}
//
// Run is meant to be called on the main thread before other threads exist: the parent
// copies and waits on the calling thread, and passing signals on from that thread alone
// keeps them from reaching a process id that the child no longer holds. It returns after
// the child has ended, with the signal dispositions and mask restored.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "crashwrap/reportscanner.h"

namespace crashwrap {

// The environment entry that tells the child from the parent.
inline constexpr const char* kChildMarkerName = "TESKOV_CRASHWRAP_CHILD";
inline constexpr const char* kChildMarkerValue = "1";

struct [[nodiscard]] Result {
  int status = 0;                    // see the table above
  std::optional<std::string> error;  // set only when the wrapper itself failed
};

// Called in the parent with the crash report (from its marker to the end of the child's
// error output), after the report has been written to the parent's standard error.
using CrashHandler = std::function<void(const std::string& report)>;

[[nodiscard]] Result Run(const CrashHandler& crashHandler);

// Whether the current environment marks this process as the child. Run answers the same
// question; this is for callers that must know before calling it.
bool IsChild();

}  // namespace crashwrap
