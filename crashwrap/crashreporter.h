// The child's crash reporter.
//
// InstallCrashReporter sets a std::terminate handler and handlers for SIGSEGV, SIGBUS,
// SIGFPE, SIGILL and SIGABRT that run on an alternate signal stack. Each writes to
// standard error, with async-signal-safe calls only in the signal handlers:
//
//   "\n" kReportMarker " " <what happened> "\n"
//   <stack trace, one frame a line>
//
// and then lets the process die of the original signal (SIGABRT after std::terminate).
// The leading "\n" makes the marker start a line even after output that ended mid-line.
// One report at most is written per process.
#pragma once

namespace crashwrap {

void InstallCrashReporter();

}  // namespace crashwrap
