#include "sentry/sentry.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "crashwrap/crashwrap.h"
#include "sysio/io.h"

namespace sentry {
namespace {

// The process that started sentry, as it was when Main began.
pid_t gStartingParent = -1;

// The parent's own lines must not kill it when its output is a pipe whose reader has
// gone: a line that cannot be written is dropped (each write below ignores its
// failure) and the exit status stays the one of its outcome.
// Set only after the child has ended, so the child starts with default dispositions.
void IgnoreBrokenPipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

void panicHandler(const std::string& /*output*/) {
  IgnoreBrokenPipe();
  const pid_t parent = ::getppid();
  if (parent == gStartingParent && parent != 1) ::kill(parent, SIGINT);
  (void)sysio::WriteLine(STDOUT_FILENO,
                         "PANIC and dying message to orvaneCheck " + std::to_string(parent));
  std::exit(1);
}

int Main() {
  gStartingParent = ::getppid();
  const crashwrap::Result result = crashwrap::Run(panicHandler);
  // The child (Run returns at once there) and a parent whose child was killed without a
  // report end normally; the child keeps its default dispositions.
  if (!result.error && result.status < 0) return 0;
  IgnoreBrokenPipe();
  if (result.error) {
    (void)sysio::WriteLine(STDOUT_FILENO, "22222222");
    (void)sysio::WriteLine(STDERR_FILENO, *result.error);  // nothing is left to tell
    std::exit(2);
  }
  (void)sysio::WriteLine(STDOUT_FILENO, "11111111");
  std::exit(result.status);
}

}  // namespace sentry
