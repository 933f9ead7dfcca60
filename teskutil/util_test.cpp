#include "teskutil/util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace tesk {
namespace {

constexpr std::uint64_t kMiB = 1048576;

// Runs `body` in a forked child that has its own mount namespace with a tmpfs
// of `sizeMiB` MiB mounted on a fresh directory; the mount vanishes with the
// child. `body` returns an empty text on success or what went wrong. The
// result is that text, or "SKIP: <reason>" when the sandbox cannot be made.
std::string RunOnPrivateTmpfs(int sizeMiB,
                              const std::function<std::string(const std::string&)>& body) {
  char dirTemplate[] = "/tmp/teskutil-tmpfs-XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) return std::string("mkdtemp: ") + std::strerror(errno);
  const std::string dir = dirTemplate;
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string result;
    const std::string opts = "size=" + std::to_string(sizeMiB) + "m";
    if (unshare(CLONE_NEWNS) != 0) {
      result = std::string("SKIP: cannot make a mount namespace: ") + std::strerror(errno);
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
               mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      result = std::string("SKIP: cannot mount a tmpfs: ") + std::strerror(errno);
    } else {
      result = body(dir);
    }
    if (write(fds[1], result.data(), result.size()) < 0) _exit(3);
    _exit(0);
  }
  close(fds[1]);
  std::string result;
  char chunk[512];
  for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) result.append(chunk, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  rmdir(dir.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    result += " (sandbox child ended abnormally, status " + std::to_string(status) + ")";
  return result;
}

TEST(GetDiskAvailableSpaceTest, UnreadableVolumeCountsAsNoSpace) {
  EXPECT_EQ(GetDiskAvailableSpace("/nonexistent/teskov/log"), 0u);
  EXPECT_EQ(GetDiskAvailableSpace(""), 0u);
}

TEST(GetDiskAvailableSpaceTest, MeasuresBytesLeftOnSmallVolume) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string outcome = RunOnPrivateTmpfs(4, [](const std::string& dir) -> std::string {
    std::string failures;
    const auto expectAvail = [&](std::uint64_t want, const char* when) {
      const std::uint64_t got = GetDiskAvailableSpace(dir);
      if (got != want)
        failures += std::string(when) + ": got " + std::to_string(got) + ", want " +
                    std::to_string(want) + "; ";
    };
    expectAvail(4 * kMiB, "empty volume");
    const std::string file = dir + "/filler";
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string mib(kMiB, 'x');
    if (fd < 0 || write(fd, mib.data(), mib.size()) != static_cast<ssize_t>(mib.size()))
      return "could not write the filler file";
    close(fd);
    expectAvail(3 * kMiB, "after one MiB written");
    // Any path on the volume answers for the whole volume, a file as well.
    if (GetDiskAvailableSpace(file) != 3 * kMiB) failures += "file path differs from its volume; ";
    return failures;
  });
  if (outcome.rfind("SKIP: ", 0) == 0) GTEST_SKIP() << outcome.substr(6);
  EXPECT_EQ(outcome, "");
}

}  // namespace
}  // namespace tesk
