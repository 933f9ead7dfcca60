// daemon: process control for the loader.
//
// CheckPID tells whether the telephony service of this installation runs now;
// DeamonizeProcessCheck detaches the calling process from its terminal and
// launches the check program <home>/bin/orvaneCheck in the background, and the
// StartOutcome it hands over tells the process that the operator started how
// that went. They run on the loader's single thread. None of them prints
// anything, except the waiting parent when the detached process leaves it
// without an outcome, and under a service manager when the start failed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sysio/internal/unique_fd.h"
#include "teskerror/teskerror.h"

namespace tesk {

// The value of the first entry of `envp` whose name is exactly `name`: the
// text after the entry's first "=" (further "=" belong to the value; an empty
// value counts as found). Entries are taken in order; an entry without "="
// names nothing, so the scan goes on past it. Nothing when no entry matches.
[[nodiscard]] std::optional<std::string> FindEnv(const char* const* envp, std::string_view name);

// True when the telephony service runs: <home>/orvane.pid (home from
// TESKOV_ROOT) holds the process id of a process whose executable path
// contains "orvane" and that the installation could have started: it runs as
// root, as this program's user or as the pid file's owner, or it started no
// later than the pid file was last written, or the executable it runs is
// root's or this user's alone (a process of another account that took over a
// stale pid does not count). Reads the pid file once, at most 12 bytes, and
// only a pid text of 1 to 12 ASCII digits is looked up under /proc: the pid
// file cannot steer which path is read. The pid file is opened without
// blocking and read only when it is a regular file, so a FIFO or device there
// cannot hold up the start. Every doubt (no home, no, unreadable or not
// regular pid file, no such process, link not readable, no /proc) answers
// false. Leaves no descriptor open. The loader itself uses the form that
// also says which process it passed over (teskutil/instanceguard.h).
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

namespace start_internal {
class Channel;
}

// The detached process's duty to tell the waiting process (the one that the
// operator or the service manager started) how the start went. The detach step
// hands it over; exactly one report goes out, whatever the caller does:
//
//   Launched(pid)    the check program runs as `pid`: the waiting process ends
//                    with 0, and under a service manager makes the program the
//                    service's main process and reports the service ready;
//   Failed(reason)   nothing runs: the waiting process ends with 1, and under a
//                    service manager writes `reason` to the journal at error
//                    priority;
//   destroyed, or assigned over, with no report made: the same as a detached
//                    process that ended without reporting (exit status 1 and
//                    a line on standard output).
//
// Reporting never blocks and never raises SIGPIPE: when the waiting process
// has gone (it gave up waiting) the report is dropped. An owner that holds no
// duty (default-constructed, moved from, reported already, or in a process
// that has no waiting parent) does nothing. Not thread-safe; use it on the
// thread that detached.
class StartOutcome {
 public:
  StartOutcome() noexcept = default;
  StartOutcome(StartOutcome&& other) noexcept = default;
  StartOutcome& operator=(StartOutcome&& other) noexcept;
  StartOutcome(const StartOutcome&) = delete;
  StartOutcome& operator=(const StartOutcome&) = delete;
  ~StartOutcome();

  void Launched(pid_t checkProgram) noexcept;
  // At most kReasonMax bytes of `reason` go out.
  void Failed(std::string_view reason) noexcept;
  // Reports what DeamonizeProcessCheck returned: Launched(pid) without an
  // error, Failed(the error's text) with one.
  void Report(const std::pair<pid_t, ErrorValue>& launch) noexcept;
  // Whether a report is still owed.
  [[nodiscard]] bool Pending() const noexcept { return static_cast<bool>(channel_); }

  static constexpr std::size_t kReasonMax = 1024;

 private:
  friend class start_internal::Channel;
  explicit StartOutcome(sysio::internal::UniqueFd channel) noexcept
      : channel_(std::move(channel)) {}
  void Send(char kind, std::string_view payload) noexcept;

  sysio::internal::UniqueFd channel_;
};

// Detaches and launches the check program. The calling process forks; the
// child starts a new session, ignores SIGHUP (the system's ignore disposition,
// kept across exec) and launches gTeskConfig->GetHomeDir() + "/bin/orvaneCheck"
// as LaunchCheckProgram does; it never waits for the program.
//
// The parent waits for the outcome that the child reports through `outcome`
// and ends with it as its exit status: 0 for a launch, 1 for a failure. A
// child that reports no outcome (it ends, or drops `outcome`, without a
// report), or reports nothing within `outcomeWait`, counts as a failure: the
// parent then prints one line saying so on standard output and ends with 1
// (after a timeout the child may still go on and start the program). The
// parent never returns to the caller once the fork has succeeded.
//
// Under a service manager (NOTIFY_SOCKET set, or JOURNAL_STREAM naming
// standard output or error) the parent is the service's process. For a launch,
// when the manager awaits readiness (NOTIFY_SOCKET), it waits (a second at
// most) for the child to end, so that the check program becomes the manager's
// own child, tells the manager that the check program is the main process and
// that the service is ready (sd_notify MAINPID= and READY=1), and ends with 0
// once the manager has taken that in (five seconds at most, never blocking on
// the manager's socket); a check program that has ended already by then ends
// it with 1. A notice that cannot be delivered (no such socket, a queue still
// full at the bound, a name that is no socket) leaves the status 0 and writes
// one warning line on standard error, at the journal's warning priority "<4>"
// when standard error is the journal stream: the check program runs, and a
// manager that awaits readiness and is never told fails the unit itself. For
// a failure, and for no outcome, it writes the reason as one line on standard
// error,
// "loader: start failed: <reason>", with the journal's error priority prefix
// "<3>" when standard error is the journal stream. Elsewhere it writes
// nothing more.
//
// Returns, in the detached process, with `outcome` holding the duty to
// report: the program's pid and null, or -1 and the launch error, or 0 and
// "Fail to call setsid". Returns in the calling process, with `outcome`
// holding no duty, only when the detach cannot begin: -1 and "fail to call
// fork - <errno>", or -1 and "fail to call socketpair - <errno>" when the
// channel for the outcome cannot be made.
// Precondition: the configuration has been loaded (gTeskConfig is set).
// "Deamonize" [sic]: kept, as callers spell it.
[[nodiscard]] std::pair<pid_t, ErrorValue> DeamonizeProcessCheck(
    StartOutcome& outcome, std::chrono::milliseconds outcomeWait = kStartOutcomeWait);

// The same, reporting the outcome as soon as the launch is known: the waiting
// parent ends as soon as the check program runs or has failed to start, before
// the caller records anything. Returns what the overload above returns.
[[nodiscard]] std::pair<pid_t, ErrorValue> DeamonizeProcessCheck(
    std::chrono::milliseconds outcomeWait = kStartOutcomeWait);

// The launch step on its own: starts `path` with one empty argument, the
// non-empty entries of the environment in order, the working directory
// unchanged, descriptor 0 on /dev/null, descriptors 1 and 2 on /dev/null too
// or, when standard error is the journal stream of a service manager
// (ErrorStreamIsJournal), on that stream (nothing else handed over: the
// loader opens its own files close-on-exec), every signal at its default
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

// What LaunchCheckProgram(path) would answer, short of starting anything:
// null when it would start the program, otherwise the launch error it would
// return. It judges what the launch judges, by the same steps and with the
// same environment (the null device, the program and what it runs with, as
// JudgeProgram sees them), and what exec(2) would refuse of the file itself
// ("permission denied" for a file this process may not execute, or for
// anything but a regular file). Writes nothing.
[[nodiscard]] ErrorValue JudgeLaunch(const std::string& path);

}  // namespace tesk
