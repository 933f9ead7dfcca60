// The child's crash reporter.
//
// InstallCrashReporter records the loaded modules, sets a std::terminate handler and
// handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT that run on an alternate
// signal stack, and unblocks those five signals in the calling thread's mask (other
// blocked signals stay blocked), so that a mask inherited from whoever started the
// process cannot keep a crash from being reported. Each writes to standard error, with
// async-signal-safe calls only in the signal handlers (no allocation, no lock of the dynamic
// loader's beyond the unwinder's):
//
//   "\n" kReportMarker " " <what happened> "\n"
//   ["cause: " <what the kernel says about a SIGSEGV or SIGBUS fault> "\n"]
//   "process " <pid> ", thread " <id of the crashing thread> "\n"
//   "stack trace:\n"
//   "  #" <n> " 0x" <address> " " <module> "+0x" <offset> "\n"     one a frame
//
// What happened is "fatal signal N (NAME)" with " at address 0x..." for a fault or
// " sent by process P" for a signal sent by another process, or "uncaught exception of
// type T: what()". The first frame is where the fault happened (the reporter's own
// frames and the signal trampoline are left out) or where the exception was thrown.
// The address of a frame is the instruction in question (for a caller, a byte inside
// its call); <module> is the whole path of the executable file or shared library holding
// it and <offset> the address within that file's image, so a frame can be resolved
// without the process ("?" when the module was loaded after the reporter was
// installed). So that a path cannot split its frame's line, <module> carries each
// backslash of the path as two backslashes and each newline as a backslash and 'n'
// (modulename.h); any other path reads as it is. The wrapper's parent replaces these raw
// frames with source positions.
//
// The process then dies of the original signal (SIGABRT after std::terminate). The
// leading "\n" makes the marker start a line even after output that ended mid-line. One
// report at most is written per process.
#pragma once

namespace crashwrap {

void InstallCrashReporter();

}  // namespace crashwrap
