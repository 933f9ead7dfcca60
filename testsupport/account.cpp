/*
 * Lets tests act as an unprivileged user and explains when that cannot work. Dropping root is
 * irreversible for the calling process, so the reachability check does it in a forked child and
 * turns the exit status into a message. Staging a program copies it into a directory opened to
 * everyone, then runs that check on the copy.
 */
#include "testsupport/account.h"

#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace testsupport {

// Once the user id is dropped the group can't be changed, so setuid comes last. False may mean a
// partial drop, so callers should exit.
bool GiveUpRoot() noexcept {
  if (::geteuid() != 0) return true;
  // Groups first: once the user is given up, they can no longer be changed.
  return ::setgroups(0, nullptr) == 0 && ::setgid(kUnprivilegedGid) == 0 &&
         ::setuid(kUnprivilegedUid) == 0;
}

// Root goes first because Linux does not hold root to RLIMIT_NPROC.
void GiveUpRootAndForbidNewProcesses() noexcept {
  if (!GiveUpRoot()) ::_exit(125);
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_NPROC, &none);
}

// For uid 1, "daemon:x:1:1:" has colons at 6, 8 and 10, so the third field "1" matches and gives
// "daemon (uid 1)". Without a match or a readable file, the result is "uid 1".
std::string AccountFileText(uid_t uid) {
  const std::string text = "uid " + std::to_string(uid);
  std::ifstream file("/etc/passwd");
  for (std::string line; std::getline(file, line);) {
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    const auto third = second == std::string::npos ? second : line.find(':', second + 1);
    if (third == std::string::npos) continue;
    if (line.substr(second + 1, third - second - 1) == std::to_string(uid))
      return line.substr(0, first) + " (" + text + ")";
  }
  return text;
}

// An empty result means reachable. access() judges by the real uid, which setuid from root also
// changes.
std::string WhyUnreachable(const std::string& path, int mode) {
  const bool root = ::geteuid() == 0;
  const std::string who = root ? "uid " + std::to_string(kUnprivilegedUid) : "this test's account";
  const pid_t pid = ::fork();
  if (pid < 0) return "cannot fork to check whether " + who + " reaches " + path;
  if (pid == 0) {
    // Exit statuses: 0 reachable, 255 root could not be given up, else the errno.
    if (!GiveUpRoot()) ::_exit(255);
    ::_exit(::access(path.c_str(), mode) == 0 ? 0 : (errno > 0 && errno < 255 ? errno : 254));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return "cannot learn whether " + who + " reaches " + path;
  }
  if (!WIFEXITED(status)) return "the check whether " + who + " reaches " + path + " failed";
  const int code = WEXITSTATUS(status);
  if (code == 0) return "";
  if (code == 255) return "cannot give up root to check whether " + who + " reaches " + path;
  return who + " cannot reach " + path + ": " + std::strerror(code);
}

StagedProgram::StagedProgram(const std::string& binary) {
  namespace fs = std::filesystem;
  const fs::perms everyoneReadsAndExecutes = fs::perms::owner_all | fs::perms::group_read |
                                             fs::perms::group_exec | fs::perms::others_read |
                                             fs::perms::others_exec;
  path_ = dir_ / fs::path(binary).filename().string();
  std::error_code ec;
  // The first error skips the remaining steps and throws; an unreachable copy is only recorded.
  fs::permissions(dir_.path(), everyoneReadsAndExecutes, ec);
  if (!ec) fs::copy_file(binary, path_, ec);
  if (!ec) fs::permissions(path_, everyoneReadsAndExecutes, ec);
  if (ec) throw std::runtime_error("cannot stage " + binary + " as " + path_ + ": " + ec.message());
  unreachable_ = WhyUnreachable(path_, X_OK);
}

}  // namespace testsupport
