// sentry's main sequence with a child that does what its arguments name
// (crashwrap/testing/childactions.h), so that the crash path and the child's exit
// statuses can be driven end to end. The parent is sentry unchanged.
#include "crashwrap/crashwrap.h"
#include "crashwrap/testing/childactions.h"
#include "sentry/sentry.h"

int main(int argc, char** argv) {
  const bool child = crashwrap::IsChild();
  const int status = sentry::Main();
  if (child) return crashwrap::testprog::RunChildActions(argc, argv);
  return status;
}
