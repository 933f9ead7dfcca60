// sentry: the crash watcher program (see sentry.h).
#include <unistd.h>

#include "flagparse/flagparse.h"
#include "sentry/sentry.h"
#include "sysio/io.h"

int main(int argc, char** argv) {
  // A version request is answered here, and no child is started. Every other
  // argument belongs to the child and reaches it unchanged.
  if (flagparse::Parse(argc, argv).outcome == flagparse::Outcome::kVersion) {
    // A closed output loses the line; there is nothing else to tell.
    (void)sysio::WriteLine(STDOUT_FILENO, flagparse::VersionLine("sentry", TESKOV_VERSION));
    return 0;
  }
  return sentry::Main();
}
