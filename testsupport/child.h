// Test support: run a piece of a test in a forked child, optionally inside a
// private mount namespace with a small tmpfs, so that a volume can be filled
// or a once-per-process guard exercised without touching the test process;
// and shape a forked child before it executes a program under test.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace testsupport {

// Runs `body` in a forked child and returns the text it returns: empty for
// success, what went wrong otherwise. With `tmpfsMiB` above 0 the child first
// gets its own mount namespace with a tmpfs of that size on `mountDir`; when
// that is not possible the result is "SKIP: <reason>".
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
      result = std::string("SKIP: cannot make a mount namespace: ") + std::strerror(errno);
    } else if (tmpfsMiB > 0 && (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                                mount("tmpfs", mountDir.c_str(), "tmpfs", 0, opts.c_str()) != 0)) {
      result = std::string("SKIP: cannot mount a tmpfs: ") + std::strerror(errno);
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

}  // namespace testsupport
