// The check program used by the launch benchmark: it creates $READY_FILE, so
// that the time until it runs can be measured from outside, and ends; with
// $READY_STAY set it stays until a signal ends it (a service's main process).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

int main() {
  const char* ready = std::getenv("READY_FILE");
  if (ready == nullptr) return 2;
  const int fd = open(ready, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  close(fd);
  if (std::getenv("READY_STAY") != nullptr) {
    for (;;) pause();
  }
  return 0;
}
