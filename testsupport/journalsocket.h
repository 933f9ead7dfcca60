// Test support: a datagram socket bound where a program under test is told
// journald listens, and the entries of journald's native protocol read back
// from it (fields as NAME=value lines, or in the binary form: NAME, a line
// feed, the value's size as 64 bits little-endian, the value, a line feed).
// Header-only; throws std::runtime_error where a test cannot go on.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// One datagram as journald would read it: its bytes, and the bytes of the
// memfd passed with it (when one was).
struct Datagram {
  std::string payload;
  bool hadDescriptor = false;
  std::string memfd;
  int seals = 0;
};

// A datagram socket bound where the logger is told journald listens. It reads
// only when asked.
class FakeJournal {
 public:
  explicit FakeJournal(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof address.sun_path) throw std::runtime_error("socket");
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("bind " + path + ": " + std::strerror(errno));
  }
  ~FakeJournal() { ::close(fd_); }
  FakeJournal(const FakeJournal&) = delete;
  FakeJournal& operator=(const FakeJournal&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

  // The next datagram, or nothing when none is queued.
  std::optional<Datagram> Next(int flags = MSG_DONTWAIT) {
    iovec part{buffer_.data(), buffer_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(fd_, &header, flags | MSG_CMSG_CLOEXEC);
    if (got < 0) return std::nullopt;
    if ((header.msg_flags & MSG_TRUNC) != 0) throw std::runtime_error("datagram too large");
    Datagram datagram;
    datagram.payload.assign(buffer_.data(), static_cast<std::size_t>(got));
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      int memfd;
      std::memcpy(&memfd, CMSG_DATA(c), sizeof memfd);
      datagram.hadDescriptor = true;
      datagram.seals = ::fcntl(memfd, F_GET_SEALS);
      std::string chunk(65536, '\0');
      for (ssize_t n; (n = ::pread(memfd, chunk.data(), chunk.size(),
                                   static_cast<off_t>(datagram.memfd.size()))) > 0;)
        datagram.memfd.append(chunk.data(), static_cast<std::size_t>(n));
      ::close(memfd);
    }
    return datagram;
  }

  // Every datagram queued now.
  std::vector<Datagram> Drain() {
    std::vector<Datagram> all;
    while (std::optional<Datagram> next = Next()) all.push_back(std::move(*next));
    return all;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::string buffer_ = std::string(4 * 1024 * 1024, '\0');
};

using Fields = std::multimap<std::string, std::string>;

// The fields of an entry in the native protocol: NAME=value lines, and NAME,
// a line feed, the value's size (64 bits, little-endian), the value, a line
// feed. Throws on anything else, so that a malformed entry fails the test.
inline Fields ParseEntry(std::string_view entry) {
  Fields fields;
  while (!entry.empty()) {
    const auto end = entry.find_first_of("=\n");
    if (end == std::string_view::npos) throw std::runtime_error("field without an end");
    const std::string name(entry.substr(0, end));
    if (entry[end] == '=') {
      const auto lineEnd = entry.find('\n', end);
      if (lineEnd == std::string_view::npos) throw std::runtime_error("line without an end");
      fields.emplace(name, std::string(entry.substr(end + 1, lineEnd - end - 1)));
      entry.remove_prefix(lineEnd + 1);
      continue;
    }
    if (entry.size() < end + 9) throw std::runtime_error("binary field without its size");
    std::uint64_t size = 0;
    for (int i = 7; i >= 0; --i)
      size = (size << 8) | static_cast<unsigned char>(entry[end + 1 + static_cast<std::size_t>(i)]);
    const std::size_t value = end + 9;
    if (entry.size() < value + size + 1 || entry[value + size] != '\n')
      throw std::runtime_error("binary field of the wrong size");
    fields.emplace(name, std::string(entry.substr(value, size)));
    entry.remove_prefix(value + size + 1);
  }
  return fields;
}

// The one value of `name` in `fields`, "<none>" when it is missing, "<many>"
// when it appears more than once.
inline std::string Field(const Fields& fields, const std::string& name) {
  const auto count = fields.count(name);
  if (count == 0) return "<none>";
  if (count > 1) return "<many>";
  return fields.find(name)->second;
}

inline Fields EntryOf(const Datagram& datagram) {
  return ParseEntry(datagram.hadDescriptor ? datagram.memfd : datagram.payload);
}

}  // namespace testsupport
