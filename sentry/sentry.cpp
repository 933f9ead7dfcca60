#include "sentry/sentry.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "crashwrap/crashwrap.h"

namespace sentry {
namespace {

// The process that started sentry, as it was when Main began.
pid_t gStartingParent = -1;

}  // namespace

void panicHandler(const std::string& /*output*/) {
  const pid_t parent = ::getppid();
  if (parent == gStartingParent && parent != 1) ::kill(parent, SIGINT);
  PrintLine("PANIC and dying message to orvaneCheck", parent);
  std::exit(1);
}

int Main() {
  gStartingParent = ::getppid();
  const crashwrap::Result result = crashwrap::Run(panicHandler);
  if (result.error) {
    PrintLine("22222222");
    const std::string text = *result.error + "\n";
    if (::write(STDERR_FILENO, text.data(), text.size()) < 0) {
      // Nothing is left to tell.
    }
    std::exit(2);
  }
  if (result.status >= 0) {
    PrintLine("11111111");
    std::exit(result.status);
  }
  return 0;
}

}  // namespace sentry
