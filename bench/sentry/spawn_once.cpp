// A floor for a sentry run: a trivial program that starts itself once more as a child,
// with posix_spawn (the child shares the parent's memory until exec, as sentry's does),
// waits for it and ends with its status. The child returns at once.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

int main(int, char** argv) {
  if (std::getenv("BENCH_REEXEC_CHILD") != nullptr) return 0;
  ::setenv("BENCH_REEXEC_CHILD", "1", 1);
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) return 1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
