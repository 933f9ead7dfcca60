// A program that reports what the stack walker finds, for the tests that run
// it stripped or without /proc. Arguments: an optional "chdir" (change to "/"
// before walking, after the walker's start-up has run), then depths. For each
// depth it prints one line "<depth> <file>:<line> <function>", or "<depth> none"
// when the stack has no such level.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "stackwalk/stackwalk.h"

// The leak checker of a sanitizer build needs /proc, which one test hides; the probe
// allocates nothing that a leak could be made of. Ignored by other builds.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}

namespace probe {

[[gnu::noinline]] void Report(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const auto site = stackwalk::CallerAt(std::atoi(argv[i]));  // probe: report line
    if (site) {
      std::printf("%s %s:%d %s\n", argv[i], site->file.c_str(), site->line, site->function.c_str());
    } else {
      std::printf("%s none\n", argv[i]);
    }
  }
}

}  // namespace probe

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "chdir") == 0) {
    if (::chdir("/") != 0) return 2;
    --argc;
    ++argv;
  }
  probe::Report(argc, argv);  // probe: main line
  return 0;
}
