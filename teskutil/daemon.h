// daemon: process control for the loader.
//
// CheckPID tells whether the telephony service of this installation runs now;
// DeamonizeProcessCheck detaches the calling process from its terminal and
// launches the check program <home>/bin/orvaneCheck in the background.
// Both run on the loader's single thread; neither prints anything.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "teskerror/teskerror.h"

namespace tesk {

// The value of the first entry of `envp` whose name is exactly `name`: the
// text after the entry's first "=" (further "=" belong to the value; an empty
// value counts as found). Entries are taken in order; an entry without "="
// names nothing, so the scan goes on past it. Nothing when no entry matches.
[[nodiscard]] std::optional<std::string> FindEnv(const char* const* envp, std::string_view name);

// True when the telephony service runs: <home>/orvane.pid (home from
// TESKOV_ROOT) holds the process id of a process whose executable path
// contains "orvane". Reads the pid file once, at most 12 bytes, and only a pid
// text of 1 to 12 ASCII digits is looked up under /proc: the pid file cannot
// steer which path is read. The pid file is opened without blocking and read
// only when it is a regular file, so a FIFO or device there cannot hold up the
// start. Every doubt (no home, no, unreadable or not regular pid file, no such
// process, link not readable) answers false. Leaves no descriptor open.
[[nodiscard]] bool CheckPID();

// Detaches and launches the check program. The calling process forks; the
// parent ends at once with exit status 0. The child starts a new session,
// ignores SIGHUP (the system's ignore disposition, kept across exec) and
// launches gTeskConfig->GetHomeDir() + "/bin/orvaneCheck" as LaunchCheckProgram
// does; it never waits for the program.
//
// Returns, in the detached process, the program's pid and null, or -1 and the
// launch error, or 0 and "Fail to call setsid". Returns in the calling process
// only when the fork fails: -1 and "fail to call fork - <errno>".
// Precondition: the configuration has been loaded (gTeskConfig is set).
[[nodiscard]] std::pair<pid_t, ErrorValue> DeamonizeProcessCheck();

// The launch step on its own: starts `path` with one empty argument, the
// non-empty entries of the environment in order, the working directory
// unchanged, descriptors 0, 1 and 2 on /dev/null (nothing else handed over:
// the loader opens its own files close-on-exec), every signal at its default
// disposition except SIGHUP, which keeps the caller's disposition, and
// file-creation mask 0. The caller's own mask is unchanged on return.
//
// Returns the program's pid and null, or -1 and the launch error:
//   "fork/exec <path>: <reason>" when the program cannot be started, or
//   "fork/exec <path>: cannot open /dev/null for the standard descriptors:
//   <reason>" when the null device cannot be provided.
[[nodiscard]] std::pair<pid_t, ErrorValue> LaunchCheckProgram(const std::string& path);

}  // namespace tesk
