// until_ready READY_FILE COMMAND [ARG...]: runs COMMAND, waits for it to end,
// then waits until READY_FILE exists (created by a program that COMMAND
// started in the background) and removes it. Exit status: COMMAND's, or 3
// when the file does not appear within ten seconds.
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s READY_FILE COMMAND [ARG...]\n", argv[0]);
    return 2;
  }
  const std::string ready = argv[1];
  const std::string dir = ready.substr(0, ready.rfind('/'));
  const int watch = inotify_init1(IN_CLOEXEC);
  inotify_add_watch(watch, dir.c_str(), IN_CREATE);

  pid_t pid = -1;
  if (posix_spawn(&pid, argv[2], nullptr, nullptr, argv + 2, environ) != 0) return 2;
  int status = 0;
  waitpid(pid, &status, 0);

  for (int waited = 0; access(ready.c_str(), F_OK) != 0; waited += 10) {
    if (waited >= 10000) return 3;
    pollfd p{watch, POLLIN, 0};
    if (poll(&p, 1, 10) > 0) {
      char events[4096];
      (void)!read(watch, events, sizeof events);
    }
  }
  unlink(ready.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
