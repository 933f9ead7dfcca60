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
std::optional<std::string> FindEnv(const char* const* envp, std::string_view name);

// True when the telephony service runs: <home>/orvane.pid (home from
// TESKOV_ROOT) holds the process id of a process whose executable path
// contains "orvane". Reads the pid file once, at most 12 bytes, and only a pid
// text of 1 to 12 ASCII digits is looked up under /proc: the pid file cannot
// steer which path is read. Every doubt (no home, no or unreadable pid file,
// no such process, link not readable) answers false. Leaves no descriptor open.
bool CheckPID();

// Detaches and launches the check program. The calling process forks; the
// parent ends at once with exit status 0. The child starts a new session,
// ignores SIGHUP (the system's ignore disposition, kept across exec), clears
// its file-creation mask and starts gTeskConfig->GetHomeDir() + "/bin/orvaneCheck"
// with one empty argument, its own environment and working directory, and
// descriptors 0, 1 and 2 on /dev/null; it never waits for the program.
//
// Returns, in the detached process, the program's pid and null, or -1 and
// "fork/exec <path>: <reason>" when the program could not be started, or 0 and
// "Fail to call setsid". Returns in the calling process only when the fork
// fails: -1 and "fail to call fork - <errno>".
// Precondition: the configuration has been loaded (gTeskConfig is set).
std::pair<pid_t, ErrorValue> DeamonizeProcessCheck();

// The launch step on its own: starts `path` as described above and returns
// its pid and null, or -1 and the launch error.
std::pair<pid_t, ErrorValue> LaunchCheckProgram(const std::string& path);

}  // namespace tesk
