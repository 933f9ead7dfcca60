// Test support: running part of a test as an unprivileged account.
//
// Root opens and executes any file whatever its mode and has no process limit, so a test
// that needs a permission or a limit to bite gives up root in a forked child first
// (GiveUpRoot). That account cannot be assumed to reach the build tree: a checkout below
// a directory of mode 0700 is common. So whatever it must execute is first staged where
// it can (StagedProgram), and whatever it must reach is checked (WhyUnreachable); a test
// that cannot arrange that skips with the reason, which names the path.
#pragma once

#include <sys/types.h>

#include <string>

#include "testsupport/tempdir.h"

namespace testsupport {

// The account that root gives up for: nobody, in the group nogroup.
inline constexpr uid_t kUnprivilegedUid = 65534;
inline constexpr gid_t kUnprivilegedGid = 65534;

// For a forked child, async-signal-safe: a process running as root gives up its
// supplementary groups, its group and its user for the unprivileged account; any other
// process is left as it is. Returns false when a step fails.
[[nodiscard]] bool GiveUpRoot() noexcept;

// For a forked child just before it starts the program under test: gives up root (ending
// the child with status 125 when that fails), then allows the account no further
// process, so that the program's own fork fails.
void GiveUpRootAndForbidNewProcesses() noexcept;

// Why a process that has called GiveUpRoot cannot reach `path` for `mode` (an access(2)
// mode: F_OK, R_OK, X_OK, ...), or "" when it can. A forked child that gives up root
// answers, so every directory above `path` counts; the reason names the path.
std::string WhyUnreachable(const std::string& path, int mode);

// How a program that reads the local account file names the account `uid` in
// a report: "nobody (uid 65534)" when the first line of /etc/passwd with that
// uid names it, "uid 65534" otherwise. Read here on its own terms, so that a
// test expects what the system's file says.
std::string AccountFileText(uid_t uid);

// A copy of the program `binary` that the unprivileged account can execute: a fresh
// private temporary directory, made 0755, holding the copy with mode 0755 under the
// original's file name. Both go away with the object.
class StagedProgram {
 public:
  // Throws std::runtime_error when the copy cannot be made.
  explicit StagedProgram(const std::string& binary);
  StagedProgram(const StagedProgram&) = delete;
  StagedProgram& operator=(const StagedProgram&) = delete;

  const std::string& path() const { return path_; }

  // Why the unprivileged account cannot execute the copy (naming its path), or "" when
  // it can. A test skips with this reason.
  const std::string& unreachable() const { return unreachable_; }

 private:
  TempDir dir_;
  std::string path_;
  std::string unreachable_;
};

}  // namespace testsupport
