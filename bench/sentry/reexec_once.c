/* A floor for a sentry run: a trivial C program that starts itself once more as a child,
 * with fork and exec (every page of the parent is then shared copy-on-write until exec),
 * waits for it and ends with its status. The child returns at once. */
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  (void)argc;
  if (getenv("BENCH_REEXEC_CHILD") != NULL) return 0;
  if (setenv("BENCH_REEXEC_CHILD", "1", 1) != 0) return 1;
  const pid_t pid = fork();
  if (pid == 0) {
    execv("/proc/self/exe", argv);
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
