// Test support: start a real process, feed it a file as standard input, collect its
// standard output and error, and wait for its end with a generous limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Designated initializers name what a test sets; the rest keeps these defaults.
struct SpawnOptions {
  std::vector<std::string> argv{};
  std::string program{};                          // the file executed; empty: argv[0]
  std::optional<std::vector<std::string>> env{};  // the test's own environment when absent
  std::string stdinPath = "/dev/null";
  // Runs in the forked child just before exec; async-signal-safe calls only.
  std::function<void()> beforeExec{};
};

class Subprocess {
 public:
  explicit Subprocess(const SpawnOptions& options);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits for the end (killing the process after the limit) and for its output.
  // Returns false when the limit was reached.
  bool Wait(std::chrono::seconds limit = std::chrono::seconds(60));

  bool exited = false;  // set by Wait: true for an exit, false for death by a signal
  int exitStatus = -1;
  int termSignal = 0;
  std::string out;
  std::string err;

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
  std::thread outReader_;
  std::thread errReader_;
};

// What a process that was run to its end did.
struct Outcome {
  bool ended = false;   // false when the limit passed and the process was killed
  bool exited = false;  // true for an exit, false for death by a signal
  int exitStatus = -1;
  int termSignal = 0;
  std::string out;
  std::string err;
};

// Starts a process, waits for its end and returns what it did.
Outcome RunToEnd(const SpawnOptions& options);

// Writes `binary` without symbol and debug information to `copy` (strip -o, the strip
// found on the test's PATH). Returns "" on success, otherwise why not (strip's status
// and error output).
std::string StripTo(const std::string& binary, const std::string& copy);

// Polls cond every 20 ms until it holds or the limit passes; returns its last answer.
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::seconds limit = std::chrono::seconds(20));

// Copies the executable file `binary` as `name` into a chain of directories below `root`
// whose path is longer than the system can name, and returns a descriptor of the deepest
// directory (the caller closes it), or -1. A process started there (fchdir, then exec of
// "./name") cannot learn the path of its own executable file.
int CopyToUnnameablePath(const std::string& binary, const std::string& root,
                         const std::string& name);

}  // namespace testsupport
