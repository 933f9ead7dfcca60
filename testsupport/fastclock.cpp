// fastclock: a library to preload (LD_PRELOAD) into a program under test so
// that its long waits pass at once, as if the time had gone by with nothing to
// read: every poll() with a timeout of a second or more returns 0 (timed out)
// without waiting, and the monotonic clock then reads that much later. Polls
// that are shorter or do not wait, and every other clock, behave as they do.
//
// With it a test sees what a program says when a wait of thirty seconds runs
// out, in a moment. Only the program's own process image is affected (and the
// programs it starts, which inherit LD_PRELOAD).
#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

constexpr int kLongWaitMs = 1000;

// Milliseconds that the faked waits have added to the monotonic clock.
std::atomic<long long> gAheadMs{0};

int RealPoll(pollfd* fds, nfds_t count, int timeoutMs) {
  return static_cast<int>(::syscall(SYS_poll, fds, count, timeoutMs));
}

}  // namespace

extern "C" {

int poll(pollfd* fds, nfds_t count, int timeoutMs) {
  if (timeoutMs < kLongWaitMs) return RealPoll(fds, count, timeoutMs);
  for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
  gAheadMs += timeoutMs;
  return 0;
}

int __poll_chk(pollfd* fds, nfds_t count, int timeoutMs, unsigned long) {
  return poll(fds, count, timeoutMs);
}

int clock_gettime(clockid_t clock, timespec* now) {
  const long result = ::syscall(SYS_clock_gettime, clock, now);
  if (result != 0 || (clock != CLOCK_MONOTONIC && clock != CLOCK_BOOTTIME)) {
    return static_cast<int>(result);
  }
  const long long ahead = gAheadMs.load();
  now->tv_sec += static_cast<time_t>(ahead / 1000);
  now->tv_nsec += static_cast<long>((ahead % 1000) * 1'000'000);
  if (now->tv_nsec >= 1'000'000'000) {
    now->tv_nsec -= 1'000'000'000;
    ++now->tv_sec;
  }
  return 0;
}

}  // extern "C"
