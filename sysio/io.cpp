/*
 * Wraps the raw descriptor calls so that callers need not handle EINTR from reads, writes, polls,
 * waits and sends: those are retried, and other failures come back with their errno. Descriptors
 * made here are close-on-exec from the start, so a program started by another thread cannot
 * inherit them, and UniqueFd closes them on early returns. To read a file within a bound, a caller
 * uses OpenAndStat and then ReadAll, which calls AwaitReadable before each read when there is a
 * deadline.
 */
#include "sysio/io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sysio {

Result<void> WriteAll(int fd, const void* data, std::size_t size) noexcept {
  const char* rest = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, rest, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError(errno);
    }
    // A write that takes nothing yet reports no error would otherwise keep this loop going
    // forever.
    if (n == 0) return SystemError(EIO);
    rest += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> WriteLine(int fd, std::string_view line) {
  // Text and line end are joined first so that they go out in one write where possible, and
  // another writer's output is less likely to land between them.
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line).push_back('\n');
  return WriteAll(fd, whole);
}

ReadTotals ReadUpTo(int fd, void* buffer, std::size_t size) noexcept {
  char* const bytes = static_cast<char*>(buffer);
  ReadTotals totals;
  do {
    const ssize_t n = ::read(fd, bytes + totals.bytes, size - totals.bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The bytes read before the error stay counted, so the caller gets both.
      totals.error = errno;
      break;
    }
    if (n == 0) break;
    totals.bytes += static_cast<std::size_t>(n);
  } while (totals.bytes < size);
  return totals;
}

Result<void> AwaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Rounded up, so that 0.3 ms left waits 1 ms instead of counting as 0 and timing out early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return SystemError(ETIMEDOUT);
    pollfd p{fd, POLLIN, 0};
    // The cap keeps the wait within poll's int; when it runs out before the deadline, the loop
    // works out the time left and polls again.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return SystemError(errno);
  }
}

Result<void> ReadAll(int fd, std::string& out, const ReadLimits& limits) {
  // Each read goes straight into the text's spare room: a buffer on the stack
  // would not fit a program started with a small stack limit. The text grows
  // with what arrives: a read asks for the room the text already has, at least
  // a page at first and twice as much after each read that filled its room,
  // never more than 64 KiB. So a short file costs a page of room, not the
  // largest read's.
  constexpr std::size_t kFirstChunk = 4096;
  constexpr std::size_t kLargestChunk = 65536;
  std::size_t chunk = kFirstChunk;
  std::size_t taken = 0;
  for (;;) {
    if (limits.deadline) {
      if (Result<void> ready = AwaitReadable(fd, *limits.deadline); !ready) return ready;
    }
    const std::size_t kept = out.size();
    // An empty text with little capacity asks for 4096 bytes, then 8192 if that read was filled,
    // up to 65536. Capping `chunk` also keeps clamp's lower bound from passing its upper one.
    const std::size_t room = std::clamp(out.capacity() - kept, chunk, kLargestChunk);
    out.resize(kept + room);
    const ssize_t n = ::read(fd, out.data() + kept, room);
    // Saved at once, before the resize below can disturb errno.
    const int err = errno;
    out.resize(kept + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) {
      if (err == EINTR) continue;
      return SystemError(err);
    }
    if (n == 0) return {};
    if (static_cast<std::size_t>(n) == room) chunk = std::min(chunk * 2, kLargestChunk);
    taken += static_cast<std::size_t>(n);
    // Counts only what this call read, not what `out` held before. Exactly maxBytes passes; one
    // byte more fails.
    if (taken > limits.maxBytes) {
      out.resize(kept);  // the read that went beyond the bound is not kept
      return SystemError(EFBIG);
    }
  }
}

Result<Opened> OpenAndStat(const char* path, int flags, mode_t mode) {
  Opened opened;
  // O_NONBLOCK keeps the open of a fifo without a writer from hanging. It is cleared again below,
  // so later reads block as usual, even if `flags` asked for it.
  opened.fd.reset(::open(path, flags | O_CLOEXEC | O_NONBLOCK, mode));
  if (!opened.fd) return SystemError(errno);
  const int status = ::fcntl(opened.fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(opened.fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0 ||
      ::fstat(opened.fd.get(), &opened.status) != 0)
    return SystemError(errno);
  return opened;
}

Result<int> WaitChild(pid_t pid) noexcept {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return SystemError(errno);
  }
  // This is the raw wait status, to be taken apart with WIFEXITED and the like, not an exit code.
  return status;
}

Result<std::size_t> ReadOnce(int fd, void* buffer, std::size_t size) noexcept {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return SystemError(errno);
  }
}

Result<FdPair> MakePipe(int flags) noexcept {
  int ends[2];
  if (::pipe2(ends, flags | O_CLOEXEC) != 0) return SystemError(errno);
  return FdPair{internal::UniqueFd(ends[0]), internal::UniqueFd(ends[1])};
}

Result<FdPair> MakeSocketPair(int type) noexcept {
  int ends[2];
  if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends) != 0) return SystemError(errno);
  return FdPair{internal::UniqueFd(ends[0]), internal::UniqueFd(ends[1])};
}

Result<void> SendMessage(int socket, std::string_view data, int passed, int flags) noexcept {
  iovec part{const_cast<char*>(data.data()), data.size()};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  // The buffer needs cmsghdr's alignment because the header is written straight into it.
  // CMSG_SPACE counts the trailing padding, while cmsg_len below must not.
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
  for (;;) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process.
    if (::sendmsg(socket, &header, MSG_NOSIGNAL | flags) >= 0) return {};
    if (errno != EINTR) return SystemError(errno);
  }
}

}  // namespace sysio
