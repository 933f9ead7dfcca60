// stopper_faulty: a deliberately faulty interrupt sender for testing the PID
// namespace harness. It reads its first argument the sloppy way (a 64-bit
// number truncated to 32 bits, 0 for anything unreadable) and signals that,
// which is what the namespace cases guard against. Never run it outside a
// fresh PID namespace.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const auto pid = static_cast<pid_t>(static_cast<uint32_t>(std::strtoull(argv[1], nullptr, 10)));
  if (getpid() == 1 || getppid() != 1) return 3;  // only as a namespace init's child
  kill(pid, SIGINT);
  return 0;
}
