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

// The longest the loader waits for the manager to take in a notification. The
// manager answers within milliseconds; it is bounded only so that a manager
// that never answers cannot hold the start up beyond its own start timeout.
constexpr std::chrono::seconds kNotifyBarrierWait(5);

// The manager's notification socket, as NOTIFY_SOCKET names it: a path, or an
// abstract name written with a leading '@'. Returns why it cannot be one.
std::string NotifyAddress(const char* name, sockaddr_un& address, socklen_t& length) {
  address = {};
  address.sun_family = AF_UNIX;
  if (name == nullptr) return "NOTIFY_SOCKET is not set";
  const std::size_t size = std::strlen(name);
  // A path needs its terminator in the address; an abstract name has none.
  const std::size_t room = sizeof address.sun_path - (name[0] == '@' ? 0 : 1);
  if ((name[0] != '/' && name[0] != '@') || size > room)
    return fmt::format("NOTIFY_SOCKET {} names no socket", sysio::Quote(name));
  std::memcpy(address.sun_path, name, size);
  if (name[0] == '@') address.sun_path[0] = '\0';  // abstract: no file, no terminator
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + (name[0] == '/'));
  return {};
}

// Sends `message` to the manager as one datagram, with the descriptor `passed`
// (SCM_RIGHTS) when it is not -1: the notification protocol of sd_notify(3),
// which is all that this process needs of it. Returns why it failed, or "".
std::string Notify(std::string_view message, int passed = -1) {
  sockaddr_un address;
  socklen_t length = 0;
  if (std::string why = NotifyAddress(std::getenv("NOTIFY_SOCKET"), address, length); !why.empty())
    return why;
  const sysio::internal::UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return sysio::SystemErrorText(errno);
  iovec part{const_cast<char*>(message.data()), message.size()};
  msghdr header{};
  header.msg_name = &address;
  header.msg_namelen = length;
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (passed >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &passed, sizeof(int));
  }
  ssize_t sent;
  do {
    sent = ::sendmsg(socket.get(), &header, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent < 0 ? sysio::SystemErrorText(errno) : std::string();
}

// Waits until the manager has handled every notification sent before: it
// closes the pipe end that comes with "BARRIER=1" once it gets there.
void AwaitManager() {
  sysio::Result<sysio::FdPair> pipe = sysio::MakePipe();
  if (!pipe) return;
  {
    const sysio::internal::UniqueFd passed = std::move(pipe->second);
    if (!Notify("BARRIER=1", passed.get()).empty()) return;
  }
  // The end comes as a hang-up once the manager has closed its copy.
  (void)sysio::AwaitReadable(pipe->first.get(),
                             std::chrono::steady_clock::now() + kNotifyBarrierWait);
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

std::string TellMainProcess(pid_t mainPid) {
  if (!AwaitsReadiness()) return {};
  if (std::string why = Notify(fmt::format("MAINPID={}\nREADY=1", mainPid)); !why.empty())
    return why;
  // Wait until the manager has taken the message in, so that it never sees
  // this process end first and takes that for the service's end. A barrier
  // that fails (a manager too busy to answer in time) changes nothing of what
  // was sent: the manager still reads the message before it learns of this
  // process's end, as it handles notifications first.
  AwaitManager();
  return {};
}

bool ErrorStreamIsJournal() {
  return IsJournalStream(STDERR_FILENO);
}

}  // namespace tesk
