// Test support: what the child of a test program does, told by its arguments.
//
// The arguments after the program name are steps, done in order:
//   exit N              end with exit status N
//   stderr TEXT         write TEXT to standard error
//   throw TEXT          throw std::runtime_error(TEXT) and leave it uncaught
//   throw-int           throw an int and leave it uncaught
//   segv                dereference a null pointer
//   segv-deep, throw-deep, segv-inlined, segv-thread
//                       crash at a known line (crashsites.h)
//   long-report N       write a crash report's marker line and N bytes after it
//   abort               call std::abort
//   raise N             send itself signal N
//   sleep SECONDS       sleep
//   await-file FILE     wait until FILE exists (a minute at most)
//   linger HOLD         start a descendant that holds the error stream (and closes the
//                       child's other standard descriptors) while the file HOLD exists,
//                       75 seconds at most (past the tests' limit for one run); the
//                       child goes on at once
//   report FILE         write its arguments, environment, descriptors 0 to 5, the
//                       signals it ignores and those it blocks to FILE
//   await-signals FILE  append "ready" to FILE, then append "SIGINT" or "SIGTERM" for each
//                       such signal received, until a SIGTERM has come
// After the last step the child returns 0.
#pragma once

namespace crashwrap::testprog {

// Runs the steps of argv[1..]; returns the exit status (an unknown step gives 99).
int RunChildActions(int argc, char** argv);

}  // namespace crashwrap::testprog
