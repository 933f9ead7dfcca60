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

#include "testsupport/child.h"

namespace tesk {
namespace {

constexpr std::uint64_t kMiB = 1048576;

// Runs `body` with a private tmpfs of `sizeMiB` MiB mounted on a fresh
// directory; the mount vanishes with the child that runs it.
std::string RunOnPrivateTmpfs(int sizeMiB,
                              const std::function<std::string(const std::string&)>& body) {
  char dirTemplate[] = "/tmp/teskutil-tmpfs-XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) return std::string("mkdtemp: ") + std::strerror(errno);
  const std::string dir = dirTemplate;
  std::string result = testsupport::RunInChild([&] { return body(dir); }, sizeMiB, dir);
  rmdir(dir.c_str());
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
  if (const auto why = testsupport::SkipReason(outcome)) GTEST_SKIP() << *why;
  EXPECT_EQ(outcome, "");
}

}  // namespace
}  // namespace tesk
