// A sample check program for the demo installation. It reports through
// <home>/run/orvaneCheck.status: "running" with its pid while it works,
// "stopped by interrupt" once SIGINT arrives. It ends by itself after ten
// minutes. It also says that it started, one line on standard output and one
// on standard error: under systemd both reach the service's journal; started
// from a terminal they go to /dev/null.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

volatile sig_atomic_t interrupted = 0;

void WriteStatus(const std::string& text) {
  const char* home = std::getenv("TESKOV_ROOT");
  if (home == nullptr) return;
  const std::string path = std::string(home) + "/run/orvaneCheck.status";
  if (FILE* f = std::fopen(path.c_str(), "we")) {
    std::fprintf(f, "%s\n", text.c_str());
    std::fclose(f);
  }
}

}  // namespace

int main() {
  struct sigaction onInterrupt = {};
  onInterrupt.sa_handler = [](int) { interrupted = 1; };
  sigaction(SIGINT, &onInterrupt, nullptr);

  WriteStatus("running, pid " + std::to_string(getpid()));
  std::printf("orvaneCheck: running, pid %d\n", static_cast<int>(getpid()));
  std::fflush(stdout);
  const char* home = std::getenv("TESKOV_ROOT");
  std::fprintf(stderr, "orvaneCheck: reports its state in %s/run/orvaneCheck.status\n",
               home != nullptr ? home : "$TESKOV_ROOT");
  for (int second = 0; second < 600 && !interrupted; ++second) sleep(1);
  WriteStatus(interrupted ? "stopped by interrupt" : "stopped after ten minutes");
  return 0;
}
