#include "teskutil/servicemanager.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "sysio/decimal.h"
#include "sysio/io.h"
#include "sysio/text.h"

namespace tesk {
namespace {

// The longest the whole exchange with the manager may take: the notice, the
// barrier and the manager's answer to it. The manager answers within
// milliseconds; a socket that nobody reads, or a manager that never answers,
// cannot hold the start up beyond this, well within the manager's own start
// timeout.
constexpr std::chrono::seconds kNotifyExchangeBound(5);

using Deadline = std::chrono::steady_clock::time_point;

// Waits (poll) until `fd` can take a datagram without waiting, or until
// `deadline`. Interrupted waits are continued.
bool AwaitRoom(int fd, Deadline deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// The manager's notification socket, as NOTIFY_SOCKET names it: a path, or an
// abstract name written with a leading '@'. Returns why it cannot be one.
std::string NotifyAddress(const char* name, sockaddr_un& address, socklen_t& length) {
  address = {};
  address.sun_family = AF_UNIX;
  if (name == nullptr) return "NOTIFY_SOCKET is not set";
  const std::size_t size = std::strlen(name);
  // A path needs its terminator in the address; an abstract name has none.
  const std::size_t room = sizeof address.sun_path - (name[0] == '@' ? 0 : 1);
  if (name[0] != '/' && name[0] != '@') return "neither an absolute path nor an abstract name";
  if (size > room) return "longer than a socket address holds";
  std::memcpy(address.sun_path, name, size);
  if (name[0] == '@') address.sun_path[0] = '\0';  // abstract: no file, no terminator
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + (name[0] == '/'));
  return {};
}

// Sends `message` to the manager as one datagram, with the descriptor `passed`
// (SCM_RIGHTS) when it is not -1: the notification protocol of sd_notify(3),
// which is all that this process needs of it. Never blocks: a manager's queue
// that is full is waited on until `deadline`, no longer. Returns why it
// failed, or "".
std::string Notify(std::string_view message, Deadline deadline, int passed = -1) {
  sockaddr_un address;
  socklen_t length = 0;
  if (std::string why = NotifyAddress(std::getenv("NOTIFY_SOCKET"), address, length); !why.empty())
    return why;
  const sysio::internal::UniqueFd socket(
      ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return sysio::SystemErrorText(errno);
  // Connected, so that poll waits for room in the manager's queue: an
  // unconnected datagram socket always counts as writable. A connect to a
  // datagram socket never waits.
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
    return sysio::SystemErrorText(errno);
  for (;;) {
    const sysio::Result<void> sent =
        sysio::SendMessage(socket.get(), message, passed, MSG_DONTWAIT);
    if (sent) return {};
    if (sent.error().code != EAGAIN) return sent.error().Text();
    if (!AwaitRoom(socket.get(), deadline))
      return fmt::format("its queue stayed full for {}s", kNotifyExchangeBound.count());
  }
}

// Waits until the manager has handled every notification sent before: it
// closes the pipe end that comes with "BARRIER=1" once it gets there.
void AwaitManager(Deadline deadline) {
  sysio::Result<sysio::FdPair> pipe = sysio::MakePipe();
  if (!pipe) return;
  {
    const sysio::internal::UniqueFd passed = std::move(pipe->second);
    if (!Notify("BARRIER=1", deadline, passed.get()).empty()) return;
  }
  // The end comes as a hang-up once the manager has closed its copy.
  (void)sysio::AwaitReadable(pipe->first.get(), deadline);
}

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// Whether `fd` is the stream that JOURNAL_STREAM ("<device>:<inode>", both
// decimal) names.
bool IsJournalStream(int fd) {
  const char* value = std::getenv("JOURNAL_STREAM");
  if (value == nullptr) return false;
  const std::string_view text(value);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  constexpr sysio::DecimalRules<std::uint64_t> kDigits{.sign = sysio::Sign::kNone};
  const auto device = sysio::ParseDecimal(text.substr(0, colon), kDigits);
  const auto inode = sysio::ParseDecimal(text.substr(colon + 1), kDigits);
  if (!device || !inode) return false;
  struct stat status {};
  return ::fstat(fd, &status) == 0 && status.st_dev == *device && status.st_ino == *inode;
}

// `text` with every control character escaped: \n, \r, \t, or \xNN.
std::string OneLine(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      line += ch;
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else {
      line += fmt::format("\\x{:02x}", c);
    }
  }
  return line;
}

}  // namespace

bool UnderServiceManager() {
  return AwaitsReadiness() || IsJournalStream(STDOUT_FILENO) || IsJournalStream(STDERR_FILENO);
}

bool AwaitsReadiness() {
  return IsSet("NOTIFY_SOCKET");
}

std::string StartFailedLine(std::string_view reason) {
  return sysio::OperatorLine("loader", "start failed", OneLine(reason));
}

void TellStartFailed(std::string_view reason) {
  if (!UnderServiceManager()) return;
  // sd-daemon(3): a line that begins with "<3>" on a stream connected to the
  // journal is logged at error priority.
  const std::string prefix = IsJournalStream(STDERR_FILENO) ? "<3>" : "";
  // A closed error stream loses the line; the exit status still tells the failure.
  (void)sysio::WriteLine(STDERR_FILENO, prefix + StartFailedLine(reason));
}

void TellWarning(std::string_view what, std::string_view why) {
  // sd-daemon(3): "<4>" is warning priority.
  const std::string prefix = IsJournalStream(STDERR_FILENO) ? "<4>" : "";
  // A closed error stream loses the line; the start's outcome is unchanged.
  (void)sysio::WriteLine(STDERR_FILENO,
                         prefix + sysio::OperatorLine("loader", OneLine(what), OneLine(why)));
}

std::string TellMainProcess(pid_t mainPid) {
  if (!AwaitsReadiness()) return {};
  const Deadline deadline = std::chrono::steady_clock::now() + kNotifyExchangeBound;
  if (std::string why = Notify(fmt::format("MAINPID={}\nREADY=1", mainPid), deadline); !why.empty())
    return fmt::format("NOTIFY_SOCKET {}: {}", sysio::Quote(std::getenv("NOTIFY_SOCKET")), why);
  // Wait until the manager has taken the message in, so that it never sees
  // this process end first and takes that for the service's end. A barrier
  // that fails (a manager too busy to answer in time) changes nothing of what
  // was sent: the manager still reads the message before it learns of this
  // process's end, as it handles notifications first.
  AwaitManager(deadline);
  return {};
}

bool ErrorStreamIsJournal() {
  return IsJournalStream(STDERR_FILENO);
}

}  // namespace tesk
