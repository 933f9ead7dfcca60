// io: the descriptor idioms every layer needs, written once.
//
//   WriteAll        writes a whole buffer, retrying interrupted and short writes
//   OpenNonBlocking opens a path that another account may have replaced
//                   without ever blocking, and reports what was opened
//
// WriteAll is async-signal-safe (it calls write(2) only), so a crash handler
// may use it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string_view>

#include "sysio/unique_fd.h"

namespace sysio {

// Writes all `size` bytes at `data` to `fd`. Returns 0 when every byte was
// written, otherwise the error number of the failed write; a write that
// accepts no byte counts as EIO, so a broken descriptor can never make the
// loop spin. Interrupted writes are retried.
[[nodiscard]] int WriteAll(int fd, const void* data, std::size_t size) noexcept;
[[nodiscard]] inline int WriteAll(int fd, std::string_view text) noexcept {
  return WriteAll(fd, text.data(), text.size());
}

// What OpenNonBlocking found: a descriptor and the status of the file it names,
// or the error number of the failed step (open or fstat) with no descriptor.
struct Opened {
  UniqueFd fd;
  int error = 0;
  struct stat status {};
};

// Opens `path` with `flags | O_CLOEXEC | O_NONBLOCK` (and `mode` when a file is
// created), then clears O_NONBLOCK again and reads the descriptor's status.
// A FIFO or device can therefore never block the open, and the caller decides
// on the type of what was actually opened (status.st_mode), never on a name
// checked earlier. Add O_NOFOLLOW to `flags` to refuse a final symbolic link.
[[nodiscard]] Opened OpenNonBlocking(const char* path, int flags, mode_t mode = 0);

}  // namespace sysio
