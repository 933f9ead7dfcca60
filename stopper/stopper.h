// stopper: sends the interrupt signal (2) to the process whose id is given on
// the command line.
//
// The program's logic lives here, apart from main(), so that the unit tests
// can drive it with a fake signal sender and fake output streams.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sysio/result.h"

namespace stopper {

// Exit statuses.
inline constexpr int kExitOk = 0;          // "kill pid", usage line, help
inline constexpr int kExitKillFailed = 1;  // kill(2) failed
inline constexpr int kExitUsage = 2;       // option error, invalid pid or pid 1

// Standard output lines.
inline constexpr std::string_view kKillLine = "kill pid";
inline constexpr std::string_view kUsageLine = "사용법: insert pid";

// Reads a process id: an optional '+', then one or more decimal digits, with a
// value from 1 to the largest pid_t. Nothing else is accepted: no white space,
// no base prefix; '-' then digits names no process (it would signal a group or
// every process). The error says why, in words that follow the argument:
// "not a decimal number" (EINVAL), "a process id must be positive" or "beyond
// the largest process id 2147483647" (ERANGE).
[[nodiscard]] sysio::Result<pid_t> ParsePid(std::string_view text);

// The error-stream line (no line end) for an invalid first argument; the argument
// is quoted with every byte >= 0x7f escaped, so that no argument can split or
// forge an error line.
std::string InvalidPidLine(std::string_view arg, const sysio::Error& why);

// The error-stream line (no line end) for process 1, which is never
// interrupted: an init process such as systemd takes SIGINT as the request to
// reboot (Ctrl-Alt-Del), so a slip of one character would restart the host.
std::string InitRefusedLine();

// The error-stream line (no line end) for a failed kill(2), with the system's
// reason in lower case: "stopper: cannot interrupt pid 42: no such process".
std::string KillFailedLine(pid_t pid, int err);

// What the program does to the world.
struct Io {
  // Sends sig to pid; returns 0 on success or the errno value on failure.
  std::function<int(pid_t pid, int sig)> kill;
  // Writes one line (the line end is added) to standard output / the error stream.
  std::function<void(std::string_view line)> out;
  std::function<void(std::string_view line)> err;
};

// Runs the program on its argument vector and returns the exit status:
// "--version" prints the version line on standard output, "-h" the usage line
// on the error stream; a first remaining argument that is no process id, or
// that is 1, is refused (exit status 2) with one line on the error stream.
[[nodiscard]] int Run(int argc, const char* const* argv, const Io& io);

// The real world: kill(2), which refuses ids below 2 (a group, every process,
// or the init process) whatever the caller did, and each line written whole to
// descriptor 1 or 2; a failed write is ignored.
Io SystemIo();

}  // namespace stopper
