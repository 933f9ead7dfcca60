// The start outcome: the detached process's duty to report (StartOutcome) and
// the waiting process's side of the channel (start_internal::Channel).
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>

#include "sysio/decimal.h"
#include "sysio/io.h"
#include "sysio/text.h"
#include "teskutil/daemon.h"
#include "teskutil/servicemanager.h"
#include "teskutil/startchannel.h"

namespace tesk {

using start_internal::kAbandoned;
using start_internal::kFailed;
using start_internal::kLaunched;

StartOutcome& StartOutcome::operator=(StartOutcome&& other) noexcept {
  if (this != &other) {
    Send(kAbandoned, {});
    channel_ = std::move(other.channel_);
  }
  return *this;
}

StartOutcome::~StartOutcome() {
  Send(kAbandoned, {});
}

void StartOutcome::Launched(pid_t checkProgram) noexcept {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, checkProgram).ptr;
  Send(kLaunched, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void StartOutcome::Failed(std::string_view reason) noexcept {
  Send(kFailed, reason);
}

void StartOutcome::Report(const std::pair<pid_t, ErrorValue>& launch) noexcept {
  if (launch.second != nullptr) {
    Failed(launch.second->Text());
  } else {
    Launched(launch.first);
  }
}

void StartOutcome::Send(char kind, std::string_view payload) noexcept {
  if (!channel_) return;
  char message[1 + kReasonMax];
  const std::size_t size = std::min(payload.size(), kReasonMax);
  message[0] = kind;
  if (size > 0) std::memcpy(message + 1, payload.data(), size);  // an empty view may hold null
  // A waiting process that gave up has closed its end: the send fails with
  // EPIPE, which is of no consequence here.
  (void)::send(channel_.get(), message, 1 + size, MSG_NOSIGNAL | MSG_DONTWAIT);
  channel_.reset();
}

namespace start_internal {
namespace {

constexpr int kStarted = 0;
constexpr int kNotStarted = 1;

// What arrived over the channel: a report, or why none did.
struct Received {
  char kind = kAbandoned;
  std::string payload;
  std::optional<std::string> none;  // set when no report arrived: why
};

// "30s" for whole seconds, "100ms" otherwise.
std::string WaitText(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return fmt::format("{}s", wait.count() / 1000);
  return fmt::format("{}ms", wait.count());
}

Received Receive(int channel, std::chrono::milliseconds wait) {
  Received got;
  const sysio::Result<void> waited =
      sysio::AwaitReadable(channel, std::chrono::steady_clock::now() + wait);
  if (!waited && waited.error().code == ETIMEDOUT) {
    got.none = fmt::format("none within {}; the check program may still start", WaitText(wait));
    return got;
  }
  if (!waited) {
    got.none = waited.error().Text();
    return got;
  }
  char message[1 + StartOutcome::kReasonMax];
  ssize_t n;
  do {
    n = ::recv(channel, message, sizeof message, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    got.none = sysio::SystemErrorText(errno);
  } else if (n == 0 || message[0] == kAbandoned) {
    got.none = "it ended without reporting one";
  } else {
    got.kind = message[0];
    got.payload.assign(message + 1, static_cast<std::size_t>(n - 1));
  }
  return got;
}

// The pid that a launch report carries; nothing for any other payload.
std::optional<pid_t> ReportedPid(std::string_view payload) {
  const auto pid = sysio::ParseDecimal<pid_t>(payload, {.sign = sysio::Sign::kNone, .min = 1});
  if (!pid) return std::nullopt;
  return *pid;
}

// Whether process `pid` has ended (gone, or a zombie). A process whose state
// cannot be read (no /proc) counts as running.
bool HasEnded(pid_t pid) {
  const std::string path = fmt::format("/proc/{}/stat", pid);
  const sysio::Result<sysio::Opened> stat = sysio::OpenAndStat(path.c_str(), O_RDONLY);
  if (!stat) return stat.error().code == ENOENT || stat.error().code == ESRCH;
  char text[512];
  const sysio::ReadTotals got = sysio::ReadUpTo(stat->fd.get(), text, sizeof text);
  // "<pid> (<name>) <state> ...": the name may hold anything, ')' included.
  const std::string_view line(text, got.bytes);
  const auto close = line.rfind(')');
  if (close == std::string_view::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state == 'Z' || state == 'X';
}

// How long a launch waits for the detached process to end before it names the
// check program to the manager: a loader ends within a millisecond of its
// report; a caller that goes on working after it is not waited for longer.
constexpr std::chrono::seconds kDetachedEndWait(1);

// Waits at most `bound` for the child `pid` to end, and reaps it when it has.
void AwaitEnd(pid_t pid, std::chrono::milliseconds bound) {
  const sysio::internal::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (process) (void)sysio::AwaitReadable(process.get(), std::chrono::steady_clock::now() + bound);
  (void)::waitpid(pid, nullptr, WNOHANG);  // still running: it ends without us
}

// No report arrived: said on standard output, since the log may hold nothing
// about it, and to the service manager where there is one.
int NoOutcome(std::string_view why) {
  const std::string what = "no start outcome from the detached process";
  // A closed output loses the line; the exit status still tells the failure.
  (void)sysio::WriteLine(STDOUT_FILENO, sysio::OperatorLine("loader", what, why));
  TellStartFailed(fmt::format("{}: {}", what, why));
  return kNotStarted;
}

}  // namespace

int Channel::Open() noexcept {
  // A sequenced-packet pair rather than a pipe: a report is one message, and it
  // goes out with MSG_NOSIGNAL, so that a waiting process that has gone can
  // never end the detached process with SIGPIPE, whatever its disposition.
  sysio::Result<sysio::FdPair> ends = sysio::MakeSocketPair(SOCK_SEQPACKET);
  if (!ends) return ends.error().code;
  waiting_ = std::move(ends->first);
  reporting_ = std::move(ends->second);
  return 0;
}

StartOutcome Channel::TakeReporting() noexcept {
  waiting_.reset();
  return StartOutcome(std::move(reporting_));
}

int Channel::AwaitOutcome(pid_t detached, std::chrono::milliseconds wait) {
  reporting_.reset();
  const Received got = Receive(waiting_.get(), wait);
  if (got.none) return NoOutcome(*got.none);
  if (got.kind == kFailed) {
    // Outside a service manager the reason is in the log only.
    TellStartFailed(got.payload);
    return kNotStarted;
  }
  const std::optional<pid_t> pid = got.kind == kLaunched ? ReportedPid(got.payload) : std::nullopt;
  if (!pid) return NoOutcome("its report could not be read");

  if (!AwaitsReadiness()) return kStarted;
  // The detached process ends right after its report; once it has, the check
  // program's parent is the manager itself (process 1, or its subreaper),
  // which then learns of its end first hand.
  AwaitEnd(detached, kDetachedEndWait);
  // A notice that cannot be delivered does not undo the launch: the check
  // program runs, and a manager that awaits READY and never gets it fails the
  // unit by itself. A status of 1 here would tell a script that retries on
  // failure to start a second check program.
  if (const std::string why = TellMainProcess(*pid); !why.empty()) {
    TellWarning(
        fmt::format("cannot tell the service manager that the check program runs as pid {}", *pid),
        why);
  }
  // A manager cannot follow a process that has ended before it heard of it: it
  // would keep this process as the service's, and take its end for the
  // service's clean end. A check program that ends at once is a failed start.
  if (HasEnded(*pid)) {
    TellStartFailed(
        fmt::format("the check program (pid {}) ended at once; the installation log "
                    "may say more",
                    *pid));
    return kNotStarted;
  }
  return kStarted;
}

}  // namespace start_internal
}  // namespace tesk
