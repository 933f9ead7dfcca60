// stopper_ns_driver: runs stopper as the init process of a fresh PID namespace,
// beside sentinel processes that a stray kill(0, SIGINT) or kill(-1, SIGINT)
// (or a kill of a small pid produced by truncating a large number) would hit.
//
//   unshare --pid --fork --mount-proc stopper_ns_driver VERDICT_FILE CWD PATH ARGV0 [ARG...]
//
// It runs PATH with the argument vector ARGV0 ARG... in directory CWD, its
// standard output and error stream inherited, waits for it, then writes one
// verdict line to the file VERDICT_FILE (made afresh):
//
//   group=survived other=survived init=untouched
//
// "group" is a sentinel in stopper's own process group (hit by kill(0)),
// "other" a sentinel in a process group of its own (hit by kill(-1), or by a
// small pid such as 2 or 3), "init" this driver, pid 1 (hit by kill(1) and
// kill(0); as the namespace's init it is only reached because it catches the
// signal). A hit sentinel reads "interrupted", a hit init "interrupted".
// The driver then exits with stopper's exit status (128 + signal when killed).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/sleeper.h"

extern char** environ;

namespace {

volatile sig_atomic_t g_init_interrupted = 0;

void OnInterrupt(int) {
  g_init_interrupted = 1;
}

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "stopper_ns_driver: %s: %s\n", what, std::strerror(errno));
  std::exit(120);
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) Die("waitpid");
  }
  return status;
}

// Ends a sentinel and tells whether SIGINT had reached it. A pending SIGINT is
// taken before the SIGTERM sent here: lower-numbered signals come first.
const char* Verdict(testsupport::Sleeper& sentinel) {
  switch (sentinel.EndingSignal()) {
    case SIGTERM:
      return "survived";
    case SIGINT:
      return "interrupted";
    default:
      return "vanished";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s VERDICT_FILE CWD PATH ARGV0 [ARG...]\n", argv[0]);
    return 120;
  }
  const char* verdict_file = argv[1];
  const char* cwd = argv[2];
  const char* path = argv[3];
  if (getpid() != 1) {
    std::fprintf(stderr, "stopper_ns_driver: not the init of a PID namespace (pid %d)\n",
                 static_cast<int>(getpid()));
    return 120;
  }
  setsid();  // a process group and session of the namespace's own

  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGINT, &sa, nullptr) != 0) Die("sigaction");

  // Sentinels: SIGINT at its default, nothing blocked, asleep until ended.
  std::optional<testsupport::Sleeper> group, other;
  try {
    group.emplace();
    other.emplace(testsupport::SleeperOptions{.ownProcessGroup = true});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stopper_ns_driver: %s\n", e.what());
    return 120;
  }

  const pid_t child = fork();
  if (child < 0) Die("fork");
  if (child == 0) {
    signal(SIGINT, SIG_DFL);
    if (chdir(cwd) != 0) Die("chdir");
    std::vector<char*> args(argv + 4, argv + argc);
    args.push_back(nullptr);
    execve(path, args.data(), environ);
    Die("execve");
  }
  const int status = WaitFor(child);

  const std::string line = std::string("group=") + Verdict(*group) + " other=" + Verdict(*other) +
                           " init=" + (g_init_interrupted ? "interrupted" : "untouched") + "\n";
  const int verdict =
      open(verdict_file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (verdict < 0) Die("open the verdict file");
  if (write(verdict, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    Die("write the verdict");
  }
  close(verdict);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 121;
}
