/* A floor for a sentry run: a trivial C program that starts itself once more as a child,
 * with posix_spawn (the child shares the parent's memory until exec, as sentry's does),
 * waits for it and ends with its status. The child returns at once. Written in C and
 * linked with the C library alone, as the floor of a program start should be. */
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
  (void)argc;
  if (getenv("BENCH_REEXEC_CHILD") != NULL) return 0;
  if (setenv("BENCH_REEXEC_CHILD", "1", 1) != 0) return 1;
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", NULL, NULL, argv, environ) != 0) return 1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
