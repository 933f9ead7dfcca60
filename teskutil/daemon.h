// daemon: process control for the loader.
//
// CheckPID tells whether the telephony service of this installation runs now;
// DeamonizeProcessCheck detaches the calling process from its terminal and
// launches the check program <home>/bin/orvaneCheck in the background, and
// ReportStartOutcome tells the process that the operator started how that went.
// They run on the loader's single thread. None of them prints anything, except
// the waiting parent when the detached process leaves it without an outcome.
#pragma once

#include <sys/types.h>

#include <chrono>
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

// How long the process that the operator started waits for the detached
// process's outcome. A start takes milliseconds: a fork, a new session, the
// program's exec and one log record. The slowest of them, a record that
// rotates the day's files and flushes them to storage, can take seconds on a
// loaded host or a slow disk; thirty seconds leaves room for that many times
// over, and stays well below systemd's default start timeout of ninety seconds,
// so that under a service manager the loader reports its own failure before it
// is killed.
inline constexpr std::chrono::milliseconds kStartOutcomeWait = std::chrono::seconds(30);

// Detaches and launches the check program. The calling process forks; the
// child starts a new session, ignores SIGHUP (the system's ignore disposition,
// kept across exec) and launches gTeskConfig->GetHomeDir() + "/bin/orvaneCheck"
// as LaunchCheckProgram does; it never waits for the program.
//
// The parent waits for the child's outcome, which the child sends with
// ReportStartOutcome once it has recorded it, and ends with it as its exit
// status: 0 for a launch, 1 for a failure. A child that ends without
// reporting, or reports nothing within `outcomeWait`, counts as a failure: the
// parent then prints one line saying so on standard output and ends with 1
// (after a timeout the child may still go on and start the program). The
// parent never returns to the caller once the fork has succeeded.
//
// Returns, in the detached process, the program's pid and null, or -1 and the
// launch error, or 0 and "Fail to call setsid". Returns in the calling process
// only when the detach cannot begin: -1 and "fail to call fork - <errno>", or
// -1 and "fail to call socketpair - <errno>" when the channel for the outcome
// cannot be made.
// Precondition: the configuration has been loaded (gTeskConfig is set).
// "Deamonize" [sic]: kept, as callers spell it.
[[nodiscard]] std::pair<pid_t, ErrorValue> DeamonizeProcessCheck(
    std::chrono::milliseconds outcomeWait = kStartOutcomeWait);

// In the detached process, after the outcome has been recorded: sends `status`
// (0 launched, 1 failed) to the waiting parent and lets go of the channel.
// Never blocks and never raises SIGPIPE: when the parent has gone (it gave up
// waiting), the report is dropped and the process goes on. Does nothing in a
// process that has no waiting parent (the fork failed, or the report was sent).
void ReportStartOutcome(int status);

// The launch step on its own: starts `path` with one empty argument, the
// non-empty entries of the environment in order, the working directory
// unchanged, descriptors 0, 1 and 2 on /dev/null (nothing else handed over:
// the loader opens its own files close-on-exec), every signal at its default
// disposition except SIGHUP, which keeps the caller's disposition, no signal
// blocked, and file-creation mask 0. The caller's own mask is unchanged on
// return.
//
// The program runs with the caller's rights, so only one that no account but
// root and the effective user can change is started: the file and every
// directory from "/" down to it (links followed only when root or the
// effective user owns them, their targets judged alike) must be owned by one
// of them and carry no group or other write bit; a directory that others may
// write counts only when it is sticky and root's own, as /tmp is. The walk
// that judges them resolves the path once, and the program is started by the
// link-free path it found (a "#!" script starts too).
//
// Returns the program's pid and null, or -1 and the launch error:
//   "fork/exec <path>: <reason>" when the program cannot be started, or is
//   refused ("fork/exec <path>: <path>/bin is writable by all (mode 0777); only
//   root may be able to change it", sysio/walk.h lists the texts), or
//   "fork/exec <path>: cannot open /dev/null for the standard descriptors:
//   <reason>" when the null device cannot be provided.
[[nodiscard]] std::pair<pid_t, ErrorValue> LaunchCheckProgram(const std::string& path);

}  // namespace tesk
