#include "sysio/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace sysio {

int WriteAll(int fd, const void* data, std::size_t size) noexcept {
  const char* rest = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, rest, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    rest += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

Opened OpenNonBlocking(const char* path, int flags, mode_t mode) {
  Opened result;
  result.fd.reset(::open(path, flags | O_CLOEXEC | O_NONBLOCK, mode));
  if (!result.fd) {
    result.error = errno;
    return result;
  }
  const int status = ::fcntl(result.fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(result.fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0 ||
      ::fstat(result.fd.get(), &result.status) != 0) {
    result.error = errno;
    result.fd.reset();
  }
  return result;
}

}  // namespace sysio
