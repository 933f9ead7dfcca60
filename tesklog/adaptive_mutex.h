// Internal to tesklog: the lock of a TeskLog and its scoped holder.
//
// AdaptiveMutex spins before it sleeps. A record holds the lock for one short
// system call; parking and waking a thread on every handover would cost more
// than the work the lock protects when several threads log at once. It is a
// capability for clang's thread-safety analysis, so the fields it guards can
// be checked at compile time (thread_annotations.h). Take it with MutexLock.
#pragma once

#include <atomic>

#include "tesklog/thread_annotations.h"

namespace tesk {

class TESK_CAPABILITY("mutex") AdaptiveMutex {
 public:
  void lock() TESK_ACQUIRE() {
    for (int spins = 0; !try_lock(); ++spins) {
      if (spins < kSpins) {
        CpuRelax();
      } else {
        locked_.wait(true, std::memory_order_relaxed);
      }
    }
  }
  bool try_lock() TESK_TRY_ACQUIRE(true) {
    return !locked_.load(std::memory_order_relaxed) &&
           !locked_.exchange(true, std::memory_order_acquire);
  }
  void unlock() TESK_RELEASE() {
    locked_.store(false, std::memory_order_release);
    locked_.notify_one();
  }

 private:
  static constexpr int kSpins = 1000;  // a few microseconds: one record's system call
  static void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  std::atomic<bool> locked_{false};
};

// Holds an AdaptiveMutex from construction to the end of the scope.
class TESK_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(AdaptiveMutex& mutex) TESK_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() TESK_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  AdaptiveMutex& mutex_;
};

}  // namespace tesk
