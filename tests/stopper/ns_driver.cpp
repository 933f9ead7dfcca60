// stopper_ns_driver: runs stopper as the init process of a fresh PID namespace,
// beside sentinel processes that a stray kill(0, SIGINT) or kill(-1, SIGINT)
// (or a kill of a small pid produced by truncating a large number) would hit.
//
//   unshare --pid --fork --mount-proc stopper_ns_driver VERDICT_FD CWD PATH ARGV0 [ARG...]
//
// It runs PATH with the argument vector ARGV0 ARG... in directory CWD, its
// standard output and error stream inherited, waits for it, then writes one
// verdict line on descriptor VERDICT_FD:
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
#include <string>
#include <vector>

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

// A sentinel: default SIGINT disposition, nothing blocked, sleeps until it is
// ended. Returns once the sentinel is ready.
pid_t StartSentinel(bool own_group, int verdict_fd) {
  int ready[2];
  if (pipe(ready) != 0) Die("pipe");
  const pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    close(ready[0]);
    close(verdict_fd);
    if (own_group) setpgid(0, 0);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
    }
    (void)!write(ready[1], "r", 1);
    close(ready[1]);
    for (int i = 0; i < 600; ++i) sleep(1);  // bounded: at most 10 minutes
    _exit(0);
  }
  close(ready[1]);
  char c;
  while (read(ready[0], &c, 1) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  return pid;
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
const char* Verdict(pid_t sentinel) {
  kill(sentinel, SIGTERM);
  const int status = WaitFor(sentinel);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) return "survived";
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) return "interrupted";
  return "vanished";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s VERDICT_FD CWD PATH ARGV0 [ARG...]\n", argv[0]);
    return 120;
  }
  const int verdict_fd = std::atoi(argv[1]);
  const char* cwd = argv[2];
  const char* path = argv[3];
  if (getpid() != 1) {
    std::fprintf(stderr, "stopper_ns_driver: not the init of a PID namespace (pid %d)\n",
                 static_cast<int>(getpid()));
    return 120;
  }
  fcntl(verdict_fd, F_SETFD, FD_CLOEXEC);
  setsid();  // a process group and session of the namespace's own

  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGINT, &sa, nullptr) != 0) Die("sigaction");

  const pid_t group = StartSentinel(false, verdict_fd);
  const pid_t other = StartSentinel(true, verdict_fd);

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

  const std::string line = std::string("group=") + Verdict(group) + " other=" + Verdict(other) +
                           " init=" + (g_init_interrupted ? "interrupted" : "untouched") + "\n";
  (void)!write(verdict_fd, line.data(), line.size());
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 121;
}
