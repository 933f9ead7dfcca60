// io: the descriptor and process idioms every layer needs, written once.
//
//   WriteAll       writes a whole buffer, retrying interrupted and short writes
//   WriteLine      writes one line and its line end with one write request
//   ReadUpTo       reads into a buffer until it is full or the file ends
//   ReadAll        reads to the end of the file into a text, within a bound
//                  and optionally a deadline
//   AwaitReadable  waits until a read will not wait, or a deadline passes
//   OpenAndStat    opens a path that another account may have replaced without
//                  ever waiting at the open, and reports what was opened
//   WaitChild      waits for a child process to end, retrying interrupted waits
//   ReadOnce       makes one read request, retrying it when interrupted
//   MakePipe, MakeSocketPair
//                  two descriptors made together, owned together (FdPair)
//   SendMessage    sends one message on a socket, with a descriptor passed
//                  along, retrying it when interrupted
//
// Each hands back a Result (sysio/result.h) whose error carries the system's
// error number; ReadUpTo, whose answer is what arrived as well as whether a
// request failed, hands back both. None throws, except that WriteLine and
// ReadAll may run out of memory for their text. WriteAll, ReadUpTo, ReadOnce
// and WaitChild are async-signal-safe (they make the system calls only, and
// an error made from a number allocates nothing), so a crash handler or a
// forked child may use them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "sysio/internal/unique_fd.h"
#include "sysio/result.h"

namespace sysio {

// Writes all `size` bytes at `data` to `fd`. Succeeds when every byte was
// written, otherwise fails with the error of the failed write; a write that
// accepts no byte counts as EIO, so a broken descriptor can never make the
// loop spin. Interrupted writes are retried.
[[nodiscard]] Result<void> WriteAll(int fd, const void* data, std::size_t size) noexcept;
[[nodiscard]] inline Result<void> WriteAll(int fd, std::string_view text) noexcept {
  return WriteAll(fd, text.data(), text.size());
}

// Writes `line` and a line feed to `fd` as one write request (WriteAll), so
// that nothing is held in a buffer across a fork or an immediate exit, and
// lines of several writers on one pipe do not interleave below the pipe's
// atomic size. Succeeds or fails as WriteAll.
[[nodiscard]] Result<void> WriteLine(int fd, std::string_view line);

// How much ReadUpTo delivered, and the error number of a failed read request
// (0 when none failed): both count, since what arrived before a failure is
// the caller's to use or to drop.
struct ReadTotals {
  std::size_t bytes = 0;
  int error = 0;
};

// Reads from `fd` into `buffer` until `size` bytes have arrived, the end of
// the file is reached or a read request fails; short and interrupted reads are
// continued, and never more than `size` bytes are asked for. At least one read
// request is always made, also for `size` 0, so that a descriptor that cannot
// be read at all (a directory) reports its error. On a non-blocking
// descriptor, "nothing there now" ends the read with EAGAIN.
[[nodiscard]] ReadTotals ReadUpTo(int fd, void* buffer, std::size_t size) noexcept;

// The bounds of ReadAll.
struct ReadLimits {
  // The most bytes ReadAll takes; reading more fails with EFBIG.
  std::size_t maxBytes = std::string::npos;
  // When set, each read first waits (poll) for data until this time; reaching
  // it fails with ETIMEDOUT.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Appends what `fd` delivers to `out` until the end of the file. Succeeds at
// the end; fails with the error of a failed read or wait, EFBIG once more than
// limits.maxBytes bytes have arrived, or ETIMEDOUT at limits.deadline; what
// arrived before a failure stays in `out`. Interrupted reads and waits are
// continued.
[[nodiscard]] Result<void> ReadAll(int fd, std::string& out, const ReadLimits& limits = {});

// Waits (poll) until `fd` has data or its end to read, or until `deadline`
// passes. Succeeds when a read will not wait; fails with ETIMEDOUT at the
// deadline (at once when it has passed already), or with the error of a failed
// wait; interrupted waits are continued.
[[nodiscard]] Result<void> AwaitReadable(int fd, std::chrono::steady_clock::time_point deadline);

// What OpenAndStat opened: a descriptor and the status of the file it names.
struct Opened {
  internal::UniqueFd fd;
  struct stat status {};
};

// Opens `path` with `flags | O_CLOEXEC` (and `mode` when a file is created)
// and reads the status of what was opened. The open itself never waits: it is
// made with O_NONBLOCK, which is then cleared, so that a FIFO without a peer
// or a device cannot hold it up, and the descriptor handed back blocks as an
// ordinary one does. The caller decides on the type of what was actually
// opened (status.st_mode), never on a name checked earlier. Add O_NOFOLLOW to
// `flags` to refuse a final symbolic link. Fails with the error of the failed
// step (open or fstat), holding no descriptor.
[[nodiscard]] Result<Opened> OpenAndStat(const char* path, int flags, mode_t mode = 0);

// Waits for the child `pid` to end and reaps it, retrying interrupted waits:
// its wait status (as waitpid(2) gives it), or the error of the failed wait
// (ECHILD: no such child).
[[nodiscard]] Result<int> WaitChild(pid_t pid) noexcept;

// One read request of at most `size` bytes into `buffer`, made again when
// interrupted: the bytes it delivered (0 at the end of the file), or its
// error. For a reader that must not look past what one request returns.
[[nodiscard]] Result<std::size_t> ReadOnce(int fd, void* buffer, std::size_t size) noexcept;

// Two descriptors made together, each closed when the pair goes out of scope
// unless it was moved out first: a pipe's read end (`first`) and write end
// (`second`), or the two ends of a socket pair.
struct FdPair {
  internal::UniqueFd first;
  internal::UniqueFd second;
};

// pipe2(2) with `flags`; O_CLOEXEC is always added.
[[nodiscard]] Result<FdPair> MakePipe(int flags = 0) noexcept;

// socketpair(2) in the AF_UNIX domain of `type` (SOCK_STREAM, SOCK_SEQPACKET,
// ...); SOCK_CLOEXEC is always added.
[[nodiscard]] Result<FdPair> MakeSocketPair(int type) noexcept;

// sendmsg(2) of `data` as one message on the connected `socket`, with the
// descriptor `passed` (SCM_RIGHTS) when it is not -1, and `flags` besides
// MSG_NOSIGNAL (a peer gone is EPIPE, never SIGPIPE); retried when a signal
// interrupts it. Async-signal-safe.
[[nodiscard]] Result<void> SendMessage(int socket, std::string_view data, int passed = -1,
                                       int flags = 0) noexcept;

}  // namespace sysio
