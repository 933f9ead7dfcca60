// Test support: run a piece of a test in a forked child, optionally inside a
// private mount namespace with a small tmpfs, so that a volume can be filled
// or a once-per-process guard exercised without touching the test process;
// and shape a forked child before it executes a program under test (lose its
// output, kill it at a chosen system call).
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

// How a child's result asks the test to skip: the test cannot run here (no
// root, no mount namespace, ...), which says nothing about the code under
// test. RunInChild gives such results, and so may a body.
inline constexpr std::string_view kSkipMark = "SKIP: ";

// The result that asks to skip for `reason`.
inline std::string SkipBecause(std::string_view reason) {
  return std::string(kSkipMark).append(reason);
}

// The reason of a result that SkipBecause made; nothing for any other result.
inline std::optional<std::string> SkipReason(std::string_view result) {
  if (!result.starts_with(kSkipMark)) return std::nullopt;
  return std::string(result.substr(kSkipMark.size()));
}

// Why the mounts of a fresh mount namespace cannot be made private (so that
// nothing mounted in it reaches the system's namespace), for error `err` of
// mount(2) on "/": EINVAL when "/" is no mount point, as in a plain chroot.
inline std::string PrivateMountsFailure(int err) {
  const std::string why = std::string("cannot make the mounts private: ") + std::strerror(err);
  return err == EINVAL ? why + " (/ is not a mount point, as in a plain chroot)" : why;
}

// Runs `body` in a forked child and returns the text it returns: empty for
// success, what went wrong otherwise. With `tmpfsMiB` above 0 the child first
// gets its own mount namespace with a tmpfs of that size on `mountDir`; when
// that is not possible the result asks to skip (SkipReason names why).
inline std::string RunInChild(const std::function<std::string()>& body, int tmpfsMiB = 0,
                              const std::string& mountDir = "") {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string result;
    const std::string opts = "size=" + std::to_string(tmpfsMiB) + "m";
    if (tmpfsMiB > 0 && unshare(CLONE_NEWNS) != 0) {
      result = SkipBecause(std::string("cannot make a mount namespace: ") + std::strerror(errno));
    } else if (tmpfsMiB > 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      result = SkipBecause(PrivateMountsFailure(errno));
    } else if (tmpfsMiB > 0 && mount("tmpfs", mountDir.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      result = SkipBecause(std::string("cannot mount a tmpfs: ") + std::strerror(errno));
    } else {
      result = body();
    }
    if (write(fds[1], result.data(), result.size()) < 0) _exit(3);
    _exit(0);
  }
  close(fds[1]);
  std::string result;
  char chunk[512];
  for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) result.append(chunk, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    result += " (child ended abnormally, status " + std::to_string(status) + ")";
  return result;
}

// For a forked child before exec: standard output and error become a pipe whose
// reader has gone, and SIGPIPE is back at its default, as for a program whose
// operator's terminal or pipe has closed. Async-signal-safe. False, with
// nothing changed, when no pipe can be made.
[[nodiscard]] inline bool LoseOutput() noexcept {
  int gone[2];
  if (pipe(gone) != 0) return false;
  close(gone[0]);
  dup2(gone[1], STDOUT_FILENO);
  dup2(gone[1], STDERR_FILENO);
  close(gone[1]);
  signal(SIGPIPE, SIG_DFL);
  return true;
}

// For a forked child before exec: the process, and every process that it
// starts, is killed at once when it makes system call `nr` (x86-64 numbers,
// such as __NR_sendto) — a process that dies at a chosen step, as if an
// operator or the kernel had killed it there. Async-signal-safe. False, with
// nothing changed, when the filter cannot be installed. ActAtSyscall is the
// filter that it and FailSyscall share: `action` is the seccomp return value
// for `nr`.
[[nodiscard]] inline bool ActAtSyscall(long nr, __u32 action) noexcept {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, action),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

[[nodiscard]] inline bool KillProcessAtSyscall(long nr) noexcept {
  return ActAtSyscall(nr, SECCOMP_RET_KILL_PROCESS);
}

// For a forked child before exec: system call `nr` fails with `err` in the
// process and every process that it starts, without being made (EAGAIN for
// __NR_clone: a fork that the system refuses). Async-signal-safe. False, with
// nothing changed, when the filter cannot be installed.
[[nodiscard]] inline bool FailSyscall(long nr, int err) noexcept {
  return ActAtSyscall(nr, SECCOMP_RET_ERRNO | (static_cast<__u32>(err) & SECCOMP_RET_DATA));
}

}  // namespace testsupport
