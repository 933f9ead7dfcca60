#include "stopper/stopper.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <limits>
#include <string>

#include "flagparse/flagparse.h"
#include "sysio/io.h"
#include "sysio/text.h"

namespace stopper {

namespace {

constexpr pid_t kMaxPid = std::numeric_limits<pid_t>::max();
static_assert(kMaxPid == INT32_MAX, "pid_t is a signed 32-bit integer");

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool AllZeros(std::string_view s) {
  return s.find_first_not_of('0') == std::string_view::npos;
}

}  // namespace

PidParse ParsePid(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!AllDigits(digits)) return {PidError::kNotNumber, 0};
  if (negative || AllZeros(digits)) return {PidError::kNotPositive, 0};
  int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > kMaxPid) return {PidError::kOutOfRange, 0};
  }
  return {PidError::kNone, static_cast<pid_t>(value)};
}

std::string InvalidPidLine(std::string_view arg, PidError error) {
  std::string reason;
  switch (error) {
    case PidError::kNotNumber:
      reason = "not a decimal number";
      break;
    case PidError::kNotPositive:
      reason = "a process id must be positive";
      break;
    case PidError::kOutOfRange:
      reason = "beyond the largest process id " + std::to_string(kMaxPid);
      break;
    case PidError::kNone:
      reason = "not a process id";
      break;
  }
  return sysio::OperatorLine("stopper", "invalid pid " + sysio::Quote(arg),
                             reason + "; no signal sent");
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
  const PidParse pid = ParsePid(arg);
  if (pid.error != PidError::kNone || pid.pid <= 0) {
    io.err(InvalidPidLine(arg, pid.error));
    return kExitUsage;
  }
  if (pid.pid == 1) {
    io.err(InitRefusedLine());
    return kExitUsage;
  }
  if (const int err = io.kill(pid.pid, SIGINT); err != 0) {
    io.err(KillFailedLine(pid.pid, err));
    return kExitKillFailed;
  }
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
