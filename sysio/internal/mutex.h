// The locks of this tree, annotated so that clang checks who holds them
// (thread_annotations.h), and their scoped holder:
//
//   Mutex          a plain mutex (std::mutex) for state that is rarely contended
//   AdaptiveMutex  spins before it sleeps, for a lock held for one short
//                  system call by threads that contend for it often
//   MutexLock      holds either from construction to the end of the scope
//
//   mutable sysio::internal::Mutex mu_;
//   int count_ TESK_GUARDED_BY(mu_) = 0;
//   ...
//   sysio::internal::MutexLock lock(mu_);
//   ++count_;
//
// clang refuses TESK_GUARDED_BY on a plain std::mutex, which is no capability
// in its eyes; these types are.
//
// Internal to teskov: installed only because the shared modules' headers hold
// such locks; a program that uses the modules must not rely on them. Every
// layer of this tree may.
#pragma once

#include <atomic>
#include <mutex>

#include "sysio/internal/thread_annotations.h"

namespace sysio::internal {

class TESK_CAPABILITY("mutex") Mutex {
 public:
  void lock() TESK_ACQUIRE() { mutex_.lock(); }
  bool try_lock() TESK_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void unlock() TESK_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Parking and waking a thread on every handover would cost more than the work
// that a record's lock protects when several threads log at once: it spins a
// few microseconds first, and only then waits.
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

// Holds a Mutex or an AdaptiveMutex from construction to the end of the scope.
template <typename Lockable>
class TESK_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Lockable& mutex) TESK_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() TESK_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Lockable& mutex_;
};

}  // namespace sysio::internal
