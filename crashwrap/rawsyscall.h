// Raw system calls for the wrapper's child between its start and exec. Internal to
// crashwrap.
//
// That child shares its parent's memory (it is started like vfork), so it must change
// nothing that the parent relies on: no allocation, no lock, no state of the C library's
// (its thread descriptor, its signal bookkeeping) and none of a sanitizer's, whose
// interceptors would record the child's calls in the parent's tables. These wrappers go
// straight to the kernel; only errno, which the suspended parent does not read, is
// written. Functions that run in that child are marked TESK_CHILD_BEFORE_EXEC, so that no
// sanitizer instruments them either.
#pragma once

// KernelSigaction below is the kernel's layout of a signal disposition on x86-64 and
// AArch64. Other architectures lay it out otherwise (RISC-V has no restorer field, MIPS
// puts the flags first, 32-bit ones have a shorter `flags`), and a wrong layout would
// hand the kernel garbage from the child that shares this process's memory: build
// there only once the layout has been written and checked for them.
#if !defined(__x86_64__) && !defined(__aarch64__)
#error "crashwrap/rawsyscall.h knows the kernel's sigaction layout of x86-64 and AArch64 only"
#endif

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#define TESK_CHILD_BEFORE_EXEC __attribute__((no_sanitize("address", "thread", "undefined")))

namespace crashwrap::raw {

// The kernel's layout of a signal disposition (x86-64 and AArch64 alike).
struct KernelSigaction {
  void (*handler)(int) = SIG_DFL;
  unsigned long flags = 0;
  void (*restorer)() = nullptr;
  std::uint64_t mask = 0;
};
static_assert(sizeof(KernelSigaction) == 32, "the kernel's sigaction is four 64-bit fields");

// Sets sig to SIG_DFL or SIG_IGN; a handler needs the C library's restorer and is never
// set this way.
TESK_CHILD_BEFORE_EXEC inline long SetSimpleDisposition(int sig, void (*handler)(int)) {
  const KernelSigaction action{handler, 0, nullptr, 0};
  return ::syscall(SYS_rt_sigaction, sig, &action, nullptr, sizeof action.mask);
}

TESK_CHILD_BEFORE_EXEC inline long SetMask(const sigset_t& mask) {
  return ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, sizeof(std::uint64_t));
}

TESK_CHILD_BEFORE_EXEC inline pid_t GetPid() {
  return static_cast<pid_t>(::syscall(SYS_getpid));
}

TESK_CHILD_BEFORE_EXEC inline long Kill(pid_t pid, int sig) {
  return ::syscall(SYS_kill, pid, sig);
}

TESK_CHILD_BEFORE_EXEC inline long Dup3(int from, int to) {
  return ::syscall(SYS_dup3, from, to, 0);
}

TESK_CHILD_BEFORE_EXEC inline long Close(int fd) {
  return ::syscall(SYS_close, fd);
}

// Executes the file open at fd (an O_PATH descriptor will do).
TESK_CHILD_BEFORE_EXEC inline long ExecFd(int fd, char* const* argv, char* const* envp) {
  return ::syscall(SYS_execveat, fd, "", argv, envp, AT_EMPTY_PATH);
}

[[noreturn]] TESK_CHILD_BEFORE_EXEC inline void ExitGroup(int status) {
  for (;;) ::syscall(SYS_exit_group, status);
}

}  // namespace crashwrap::raw
