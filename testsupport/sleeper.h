// Test support: a process that sleeps until the test ends it: the target of a
// signal, the service that a pid file names, a bystander that a stray signal
// must not reach.
#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

struct SleeperOptions {
  // Where a copy of sleep(1) is placed (its directories made as needed) and
  // run from, so that the process's executable file is that path, as a check
  // of /proc/<pid>/exe sees it; empty: sleep(1) itself runs.
  std::string copyAt{};
  // A process group of its own instead of the starter's.
  bool ownProcessGroup = false;
};

class Sleeper {
 public:
  // Starts the sleeper and returns once it runs sleep(1): SIGINT and SIGTERM
  // at their defaults, no signal blocked, its standard descriptors on
  // /dev/null and no other descriptor of the starter's. It ends by itself
  // after ten minutes, and at once when the thread that started it ends.
  // Throws std::runtime_error, naming the step, when it cannot be started.
  explicit Sleeper(const SleeperOptions& options = {});
  ~Sleeper();  // kills and reaps the sleeper unless EndingSignal has
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  pid_t pid() const { return pid_; }
  std::string id() const { return std::to_string(pid_); }

  // Sends SIGTERM, reaps the sleeper and returns the signal that ended it, 0
  // when it exited. A signal already pending, such as a SIGINT sent just
  // before, is taken first: lower-numbered signals are delivered first. A
  // second call answers the same.
  int EndingSignal();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int endingSignal_ = 0;
};

}  // namespace testsupport
