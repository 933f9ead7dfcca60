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
  EXPECT_EQ(GetDiskAvailableSpace(-1), 0u);
  const int closed = open("/", O_PATH | O_CLOEXEC);
  ASSERT_GE(closed, 0);
  close(closed);
  EXPECT_EQ(GetDiskAvailableSpace(closed), 0u);
}

TEST(GetDiskAvailableSpaceTest, MeasuresBytesLeftOnSmallVolume) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string outcome = RunOnPrivateTmpfs(4, [](const std::string& dir) -> std::string {
    std::string failures;
    // The descriptor form answers for the volume of the directory held, also
    // once its path names something else (below).
    const int held = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (held < 0) return "cannot hold the directory";
    const auto expectAvail = [&](std::uint64_t want, const char* when) {
      const std::uint64_t got = GetDiskAvailableSpace(dir);
      const std::uint64_t gotHeld = GetDiskAvailableSpace(held);
      if (got != want || gotHeld != want)
        failures += std::string(when) + ": got " + std::to_string(got) + " by path and " +
                    std::to_string(gotHeld) + " by descriptor, want " + std::to_string(want) + "; ";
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
    // Unmounted by path: the name now leads to the volume below, the
    // descriptor still to the small one.
    if (umount2(dir.c_str(), MNT_DETACH) != 0) return failures + "cannot unmount";
    if (GetDiskAvailableSpace(held) != 3 * kMiB) failures += "the descriptor lost its volume; ";
    if (GetDiskAvailableSpace(dir) == 3 * kMiB)
      failures += "the path still names the small volume; ";
    close(held);
    return failures;
  });
  if (const auto why = testsupport::SkipReason(outcome)) GTEST_SKIP() << *why;
  EXPECT_EQ(outcome, "");
}

}  // namespace
}  // namespace tesk
