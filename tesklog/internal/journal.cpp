#include "tesklog/internal/journal.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <thread>

#include "sysio/io.h"
#include "sysio/text.h"
#include "tesklog/tesklog.h"

namespace tesk::log_internal {
namespace {

using Clock = std::chrono::steady_clock;

// The send buffer asked for: large entries still go as one datagram, and a
// burst fills journald's queue before it fills this buffer. The system caps
// it (net.core.wmem_max).
constexpr int kSendBuffer = 8 * 1024 * 1024;

// What the kernel keeps of a datagram's room for itself: a datagram larger
// than the send buffer less this is refused (EMSGSIZE).
constexpr std::size_t kDatagramOverhead = 32;

// The largest entry sent as a datagram, whatever the send buffer allows: the
// kernel copies a datagram into memory of one piece, which a fragmented host
// may not find for a larger one. Larger entries, rare, go in a memfd.
constexpr std::size_t kLargestDatagram = 128 * 1024;

void AppendDecimal(std::string& out, std::int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// One datagram on the socket, never waiting: 0, or the system's error.
int SendDatagram(int socket, std::string_view data, int passed = -1) {
  const sysio::Result<void> sent = sysio::SendMessage(socket, data, passed, MSG_DONTWAIT);
  return sent ? 0 : sent.error().code;
}

// Waits until `socket` can take a datagram or `deadline` passes.
void AwaitRoom(int socket, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return;
    pollfd want{socket, POLLOUT, 0};
    // poll counts whole milliseconds: one more, so that it never returns early.
    const int ready = ::poll(&want, 1, static_cast<int>(left) + 1);
    if (ready >= 0 || errno != EINTR) return;
  }
}

// The last element of `path`, without the " (deleted)" that /proc/self/exe
// adds once the executable has been removed or replaced.
std::string ProgramName(std::string_view path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  return std::string(sysio::BaseName(path));
}

}  // namespace

int JournalPriority(std::int64_t level) {
  // syslog's numbers: 2 critical, 3 error, 4 warning, 6 informational, 7 debug.
  switch (level) {
    case LOG_LEVEL_FATAL:
      return 2;
    case LOG_LEVEL_ERROR:
      return 3;
    case LOG_LEVEL_WARN:
      return 4;
    case LOG_LEVEL_DEBUG2:
    case LOG_LEVEL_DEBUG1:
    case LOG_LEVEL_DEBUG:
      return 7;
    default:  // INFO, STATISTICS, and every level written as INFO
      return 6;
  }
}

std::string JournalIdentifier(std::string_view argv0) {
  if (std::string name = ProgramName(argv0); !name.empty()) return name;
  std::array<char, PATH_MAX> exe{};
  const ssize_t length = ::readlink("/proc/self/exe", exe.data(), exe.size());
  if (length > 0 && static_cast<std::size_t>(length) < exe.size()) {
    if (std::string name = ProgramName(std::string_view(exe.data(), length)); !name.empty())
      return name;
  }
  std::array<char, 17> comm{};  // the kernel's 16 bytes, terminated
  if (::prctl(PR_GET_NAME, comm.data(), 0, 0, 0) == 0) return std::string(comm.data());
  return {};
}

void AppendJournalField(std::string& entry, std::string_view name, std::string_view value) {
  entry.append(name);
  if (value.find('\n') == std::string_view::npos) {
    entry.append(1, '=').append(value).append(1, '\n');
    return;
  }
  entry.append(1, '\n');
  std::uint64_t size = value.size();
  for (int i = 0; i < 8; ++i, size >>= 8) entry.push_back(static_cast<char>(size & 0xff));
  entry.append(value).append(1, '\n');
}

void AppendJournalEntry(std::string& entry, const JournalRecord& record,
                        std::string_view identifier) {
  AppendJournalField(entry, "MESSAGE", record.message);
  const std::int64_t level = record.level;
  entry.append("PRIORITY=").append(1, static_cast<char>('0' + JournalPriority(level)));
  entry.append("\nTESKOV_LEVEL=")
      .append(level >= 0 && level < LOG_LEVEL_MAX ? TeskLogLevelStr[level]
                                                  : TeskLogLevelStr[LOG_LEVEL_INFO])
      .append(1, '\n');
  if (record.sessionID >= 0) {
    entry.append("TESKOV_SESSION=");
    AppendDecimal(entry, record.sessionID);
    entry.append(1, '\n');
  }
  if (!identifier.empty()) AppendJournalField(entry, "SYSLOG_IDENTIFIER", identifier);
  const std::string_view file = record.site.file_name();
  if (!file.empty()) AppendJournalField(entry, "CODE_FILE", file);
  if (record.site.line() > 0) {
    entry.append("CODE_LINE=");
    AppendDecimal(entry, record.site.line());
    entry.append(1, '\n');
  }
  const std::string_view function = record.site.function_name();
  if (!function.empty()) AppendJournalField(entry, "CODE_FUNC", function);
}

sysio::Result<std::unique_ptr<JournalOutput>> JournalOutput::Open(const std::string& socketPath,
                                                                  std::string identifier) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path)
    return sysio::SystemError(ENAMETOOLONG);
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  sysio::internal::UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return sysio::SystemError(errno);
  // Connected: the peer is fixed once, and poll can tell when its queue has
  // room again.
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return sysio::SystemError(errno);
  (void)::setsockopt(socket.get(), SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
  std::unique_ptr<JournalOutput> output(
      new JournalOutput(std::move(socket), socketPath, std::move(identifier)));
  return output;
}

JournalOutput::JournalOutput(sysio::internal::UniqueFd socket, std::string path,
                             std::string identifier)
    : socket_(std::move(socket)), path_(std::move(path)), identifier_(std::move(identifier)) {
  int buffer = 0;
  socklen_t size = sizeof buffer;
  if (::getsockopt(socket_.get(), SOL_SOCKET, SO_SNDBUF, &buffer, &size) == 0 &&
      static_cast<std::size_t>(buffer) > kDatagramOverhead)
    datagramLimit_ =
        std::min(static_cast<std::size_t>(buffer) - kDatagramOverhead, kLargestDatagram);
}

bool JournalOutput::Refuses() const {
  if (!givingUp_) return false;
  pollfd want{socket_.get(), POLLOUT, 0};
  return ::poll(&want, 1, 0) == 0;
}

bool JournalOutput::Deliver(const JournalRecord& record) {
  entry_.clear();
  AppendJournalEntry(entry_, record, identifier_);
  int error = SendOnce(entry_);
  if ((error == ECONNREFUSED || error == ENOTCONN) && Reconnect()) error = SendOnce(entry_);
  if (error == EAGAIN && !givingUp_) {
    // The one wait: after it, entries that find no room are given up at
    // once until one gets through.
    ++counters_.waits;
    AwaitRoom(socket_.get(), Clock::now() + kRoomWait);
    error = SendOnce(entry_);
  }
  givingUp_ = error == EAGAIN;
  return error == 0;
}

int JournalOutput::SendOnce(std::string_view entry) {
  if (entry.size() > datagramLimit_) return SendInMemfd(entry);
  ++counters_.sends;
  const int error = SendDatagram(socket_.get(), entry);
  // The limit is the system's to tell; an entry it refuses for size, or for
  // want of memory of one piece, goes in a memfd after all.
  return error == EMSGSIZE || error == ENOBUFS || error == ENOMEM ? SendInMemfd(entry) : error;
}

int JournalOutput::SendInMemfd(std::string_view entry) {
  const sysio::internal::UniqueFd memfd(
      ::memfd_create("journal-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!memfd) return errno;
  if (const sysio::Result<void> written = sysio::WriteAll(memfd.get(), entry); !written)
    return written.error().code;
  // Sealed whole: journald reads a file that nobody can change any more.
  if (::fcntl(memfd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
      0)
    return errno;
  ++counters_.sends;
  return SendDatagram(socket_.get(), {}, memfd.get());
}

bool JournalOutput::Reconnect() {
  const Clock::time_point now = Clock::now();
  if (lastReconnect_ != Clock::time_point{} && now - lastReconnect_ < std::chrono::seconds(1))
    return false;
  lastReconnect_ = now;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path_.data(), path_.size());
  return ::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

void JournalOutput::AwaitTakenIn() {
  const Clock::time_point deadline = Clock::now() + kTakenInWait;
  // An empty datagram without a descriptor, which journald reads and ignores.
  int error = SendDatagram(socket_.get(), {});
  while (error == EAGAIN && Clock::now() < deadline) {
    AwaitRoom(socket_.get(), deadline);
    error = SendDatagram(socket_.get(), {});
  }
  if (error != 0) return;
  // What the socket has sent and its reader has not read yet, in bytes.
  for (int unread = 1; Clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::microseconds(20))) {
    if (::ioctl(socket_.get(), SIOCOUTQ, &unread) != 0 || unread == 0) return;
  }
}

}  // namespace tesk::log_internal
