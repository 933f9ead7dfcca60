// servicemanager: what the loader tells a service manager (systemd) that
// started it, and nothing at all when none did.
//
//   UnderServiceManager   whether a service manager started this process
//   AwaitsReadiness       whether it waits to be told that the service runs
//   TellStartFailed       one error-priority line for the manager's journal
//   TellMainProcess       the service's main process, and that it is ready
//   ErrorStreamIsJournal  whether standard error is the manager's journal
//
// A process counts as started by a service manager when NOTIFY_SOCKET is set,
// or when JOURNAL_STREAM names its standard output or error. JOURNAL_STREAM
// alone is not enough: a shell in a terminal that a service opened inherits
// it, and the operator at that terminal must see nothing more than elsewhere.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace tesk {

[[nodiscard]] bool UnderServiceManager();

// Whether the manager waits to be told that the service is ready
// (NOTIFY_SOCKET is set).
[[nodiscard]] bool AwaitsReadiness();

// The line that TellStartFailed writes, without the priority prefix and the
// line end: "loader: start failed: <reason>", every control character of the
// reason escaped (\n, \xNN), so that it stays one line of the journal.
[[nodiscard]] std::string StartFailedLine(std::string_view reason);

// Under a service manager: writes StartFailedLine(reason) on standard error,
// prefixed "<3>" (error priority) when standard error is the journal stream
// (its device and inode are those JOURNAL_STREAM names), so that `journalctl
// -p err` shows it whatever the installation log keeps. Elsewhere nothing. A
// failed write is ignored: the exit status still tells the failure.
void TellStartFailed(std::string_view reason);

// Writes "loader: <what>: <why>" on standard error, every control character
// escaped, prefixed "<4>" (warning priority) when standard error is the
// journal stream. A failed write is ignored.
void TellWarning(std::string_view what, std::string_view why);

// When the manager awaits readiness: tells the manager that `mainPid` is the
// service's main process and that the service is ready ("MAINPID=<pid>" and
// "READY=1" in one message, the notification protocol of sd_notify(3)), then
// waits until the manager has taken it in ("BARRIER=1"), so that this process
// may end at once without being taken for the service's end. Nothing blocks:
// the notice and the barrier wait for room in the manager's queue, and the
// barrier for its answer, five seconds at most for the whole exchange.
// Returns "" when told (or when no manager awaits it), or why the manager
// could not be told, naming the socket: "NOTIFY_SOCKET \"/run/x\": no such
// file or directory", "... connection refused" (nobody binds the name, or it
// is no socket), "... its queue stayed full for 5s". A barrier that gets no
// answer changes nothing of what was sent and is not reported.
[[nodiscard]] std::string TellMainProcess(pid_t mainPid);

// Whether standard error is the journal stream: its device and inode are
// those that JOURNAL_STREAM names.
[[nodiscard]] bool ErrorStreamIsJournal();

}  // namespace tesk
