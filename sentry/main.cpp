// sentry: the crash watcher program (see sentry.h).
#include "sentry/sentry.h"

int main() {
  return sentry::Main();
}
