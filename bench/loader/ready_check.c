/* The check program used by the launch benchmarks: it creates $READY_FILE, so that the
 * time until it runs can be measured from outside, and ends; with $READY_STAY set it
 * stays until a signal ends it (a service's main process). */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

int main(void) {
  const char* ready = getenv("READY_FILE");
  if (ready == NULL) return 2;
  const int fd = open(ready, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  close(fd);
  if (getenv("READY_STAY") != NULL) {
    for (;;) pause();
  }
  return 0;
}
