/*
 * Parses the command line, turns the first remaining argument into a process id and asks the given
 * Io to send it SIGINT. Run drives this in a fixed order: flag errors and help, version, missing
 * argument, ParsePid, the refusal of pid 1, then the signal, so each early return leaves before
 * io.kill is reached. Effects go through the Io callbacks; SystemIo binds them to the real system
 * calls and checks the id again.
 */
#include "stopper/stopper.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <limits>
#include <string>

#include "flagparse/flagparse.h"
#include "sysio/decimal.h"
#include "sysio/io.h"
#include "sysio/text.h"

namespace stopper {

namespace {

constexpr pid_t kMaxPid = std::numeric_limits<pid_t>::max();
// The range error prints this limit, so a pid_t of another width stops the build instead of
// changing the message.
static_assert(kMaxPid == INT32_MAX, "pid_t is a signed 32-bit integer");

}  // namespace

sysio::Result<pid_t> ParsePid(std::string_view text) {
  const sysio::Result<std::int64_t> number = sysio::ParseDecimal<std::int64_t>(text);
  // Tested before the sign, so "-" and "-+1" count as malformed, not as negative.
  if (!number && number.error().code == EINVAL) return sysio::Error{EINVAL, "not a decimal number"};
  // Read from the text because an overflowing number has no value to inspect:
  // "-99999999999999999999" must still be reported as not positive.
  const bool negative = !text.empty() && text.front() == '-';
  if (negative || (number && *number == 0))
    return sysio::Error{ERANGE, "a process id must be positive"};
  // A number too large for 64 bits arrives as an error, 4294967297 as a value above the limit;
  // both end here, before the narrowing cast could turn the latter into 1.
  if (!number || *number > kMaxPid)
    return sysio::Error{ERANGE, "beyond the largest process id " + std::to_string(kMaxPid)};
  return static_cast<pid_t>(*number);
}

std::string InvalidPidLine(std::string_view arg, const sysio::Error& why) {
  return sysio::OperatorLine("stopper", "invalid pid " + sysio::Quote(arg),
                             why.Text() + "; no signal sent");
}

std::string InitRefusedLine() {
  return sysio::OperatorLine("stopper", "will not interrupt pid 1",
                             "it is the init process, which takes an interrupt as the request to "
                             "reboot the host; no signal sent");
}

std::string KillFailedLine(pid_t pid, int err) {
  return sysio::OperatorLine("stopper", "cannot interrupt pid " + std::to_string(pid),
                             sysio::SystemErrorText(err));
}

int Run(int argc, const char* const* argv, const Io& io) {
  const std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "stopper";

  const flagparse::Result parsed = flagparse::Parse(argc, argv);
  if (!parsed.Ok() && parsed.outcome != flagparse::Outcome::kVersion) {
    for (const std::string& line : flagparse::Diagnostics(parsed, program)) io.err(line);
    return flagparse::ExitStatus(parsed);
  }
  // Comes before the arguments are looked at, so "--version 42" sends nothing.
  if (parsed.outcome == flagparse::Outcome::kVersion) {
    io.out(flagparse::VersionLine("stopper", TESKOV_VERSION));
    return kExitOk;
  }
  if (parsed.args.empty()) {
    io.out(kUsageLine);
    return kExitOk;
  }

  // Only the first remaining argument counts; the others are ignored.
  const std::string& arg = parsed.args.front();
  const sysio::Result<pid_t> pid = ParsePid(arg);
  if (!pid) {
    io.err(InvalidPidLine(arg, pid.error()));
    return kExitUsage;
  }
  // Compares the parsed value, so "+0001" is refused as well.
  if (*pid == 1) {
    io.err(InitRefusedLine());
    return kExitUsage;
  }
  if (const int err = io.kill(*pid, SIGINT); err != 0) {
    io.err(KillFailedLine(*pid, err));
    return kExitKillFailed;
  }
  // Printed only once the signal call has reported success.
  io.out(kKillLine);
  return kExitOk;
}

Io SystemIo() {
  Io io;
  io.kill = [](pid_t pid, int sig) -> int {
    // Never let a group, broadcast or init id through, whatever the caller did.
    if (pid <= 1) return EINVAL;
    return ::kill(pid, sig) == 0 ? 0 : errno;
  };
  // A failed write is ignored: there is nowhere left to report it.
  io.out = [](std::string_view line) { (void)sysio::WriteLine(STDOUT_FILENO, line); };
  io.err = [](std::string_view line) { (void)sysio::WriteLine(STDERR_FILENO, line); };
  return io;
}

}  // namespace stopper
