// A sample check program for the demo installation. It starts without a
// terminal, so it reports through <home>/run/orvaneCheck.status: "running" with
// its pid while it works, "stopped by interrupt" once SIGINT arrives. It ends
// by itself after ten minutes.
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
  for (int second = 0; second < 600 && !interrupted; ++second) sleep(1);
  WriteStatus(interrupted ? "stopped by interrupt" : "stopped after ten minutes");
  return 0;
}
