// Test support: another account that holds every lock it can take on a
// directory and on the files in it, as an account that can merely read a log
// directory can do on a real host.
#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

class ForeignLocker {
 public:
  // Starts the locker on `dir`: a forked child that gives up root for the
  // unprivileged account when the test runs as root (and otherwise stays the
  // test's own account, still another holder), then takes on `dir` and on
  // every entry of it that it can open for reading a shared flock, an
  // open-file-description read lock and a process read lock over the whole
  // file, whichever the file system grants, and takes them on each new entry
  // as it appears, until the object goes away. Returns once the directory and
  // its present entries are held, or with unavailable() saying why not.
  explicit ForeignLocker(const std::string& dir);
  ~ForeignLocker();
  ForeignLocker(const ForeignLocker&) = delete;
  ForeignLocker& operator=(const ForeignLocker&) = delete;

  // Why no locker runs ("" when it does): the account cannot reach `dir`,
  // or the child could not be started. A test skips with this reason.
  const std::string& unavailable() const { return unavailable_; }

 private:
  pid_t pid_ = -1;
  std::string unavailable_;
};

// True when another holder keeps `path` from being locked exclusively with
// flock: a try with LOCK_NB on a descriptor of our own answers EWOULDBLOCK.
bool FlockHeldByOther(const std::string& path);

}  // namespace testsupport
