// A floor for a sentry run: a trivial program that starts itself once more as a child,
// with fork and exec (every page of the parent is then shared copy-on-write until exec),
// waits for it and ends with its status. The child returns at once.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

int main(int, char** argv) {
  if (std::getenv("BENCH_REEXEC_CHILD") != nullptr) return 0;
  ::setenv("BENCH_REEXEC_CHILD", "1", 1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv("/proc/self/exe", argv);
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
