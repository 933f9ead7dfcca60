#include "teskutil/instanceguard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testsupport/cases.h"
#include "testsupport/files.h"
#include "testsupport/tempdir.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using testsupport::PrintTo;
using testsupport::WriteFile;

constexpr const char* kPid = "4242";

// A process as its /proc directory shows it, laid out under a directory of
// the test's own: "stat", "status" and the link "exe" to a file of the test.
struct ProcessCase {
  const char* name;
  std::string exeName;  // the executable's file name ("orvane" in it: the mark)
  bool exeTrusted;      // the executable is writable by its owner only
  long realUid;         // -1: no status file; kPidFileOwner: the pid file's owner
  bool startedAtBoot;   // otherwise: now; false with noStat: no stat file
  bool noStat;
  bool pidFileAncient;  // last written in 1970; otherwise now
  uid_t self;           // the loader's account; kOwner: the files' owner
  bool running;
  std::string passedOver;  // after "Orvane pid file <file> names pid 4242"
};

constexpr uid_t kOwner = static_cast<uid_t>(-2);
constexpr long kPidFileOwner = -3;
constexpr uid_t kStranger = 4343;

// The clock ticks since boot now.
unsigned long long TicksNow() {
  timespec boot{};
  clock_gettime(CLOCK_BOOTTIME, &boot);
  return static_cast<unsigned long long>(boot.tv_sec) * sysconf(_SC_CLK_TCK);
}

class InstanceGuardTest : public testing::TestWithParam<ProcessCase> {
 protected:
  fs::path Root() const { return fs::path(tmp_.path()); }
  testsupport::TempDir tmp_;
};

TEST_P(InstanceGuardTest, JudgesTheProcessThatThePidFileNames) {
  const ProcessCase& c = GetParam();
  // The account of the files (the pid file's owner): root's when the test
  // runs as root.
  const uid_t owner = geteuid();
  if (owner == kStranger) GTEST_SKIP() << "the test's own account is the stranger's";
  const long realUid = c.realUid == kPidFileOwner ? static_cast<long>(owner) : c.realUid;
  const fs::path proc = Root() / "proc" / kPid;
  fs::create_directories(proc);
  const fs::path exe = Root() / "bin" / c.exeName;
  fs::create_directories(exe.parent_path());
  ASSERT_TRUE(WriteFile(exe, "#!/bin/sh\n"));
  fs::permissions(exe, fs::perms(c.exeTrusted ? 0755 : 0777));
  fs::create_symlink(exe, proc / "exe");
  if (realUid >= 0) {
    ASSERT_TRUE(WriteFile(proc / "status", "Name:\tx\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t" +
                                               std::to_string(realUid) + "\t0\t0\t0\nGid:\t0\n"));
  }
  if (!c.noStat) {
    // A name with spaces and parentheses of its own: the fields are counted
    // after the last ')'.
    std::string stat =
        std::string(kPid) + " (a) (b c) S 1 1 1 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 ";
    stat += std::to_string(c.startedAtBoot ? 0 : TicksNow() + 1);
    stat += " 1000 100 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
    ASSERT_TRUE(WriteFile(proc / "stat", stat));
  }
  const fs::path pidFile = Root() / "orvane.pid";
  ASSERT_TRUE(WriteFile(pidFile, kPid));
  if (c.pidFileAncient) {
    const timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, pidFile.c_str(), times, 0), 0);
  }

  const InstanceVerdict verdict = CheckInstance({.pidFile = pidFile.string(),
                                                 .procRoot = (Root() / "proc").string(),
                                                 .self = c.self == kOwner ? owner : c.self});
  EXPECT_EQ(verdict.running, c.running);
  std::string passedOver = c.passedOver;
  for (const auto& [mark, value] :
       {std::pair<std::string, std::string>{"<exe>", exe.string()},
        std::pair<std::string, std::string>{"<owner>", std::to_string(owner)}}) {
    for (auto at = passedOver.find(mark); at != std::string::npos; at = passedOver.find(mark))
      passedOver.replace(at, mark.size(), value);
  }
  if (passedOver.empty()) {
    EXPECT_EQ(verdict.passedOver, "");
  } else {
    // The walk's text goes on after what the case spells.
    const std::string want = "Orvane pid file " + pidFile.string() + " names pid 4242" + passedOver;
    EXPECT_EQ(verdict.passedOver.substr(0, want.size()), want);
  }
}

// Every case but the first carries the mark. The stranger runs as kStranger,
// which is neither root, the loader's account nor the pid file's owner.
INSTANTIATE_TEST_SUITE_P(
    Processes, InstanceGuardTest,
    testing::Values(
        ProcessCase{"no_mark", "sleep", true, 0, true, false, false, kOwner, false, ""},
        ProcessCase{"runs_as_root", "orvane", false, 0, false, false, true, kStranger, true, ""},
        ProcessCase{"runs_as_the_loaders_account", "orvane", false, kStranger, false, false, true,
                    kStranger, true, ""},
        ProcessCase{"runs_as_the_pid_files_owner", "orvane-x", false, kPidFileOwner, false, false,
                    true, kStranger, true, ""},
        ProcessCase{"started_before_the_pid_file_was_written", "orvane", false, kStranger, true,
                    false, false, 1, true, ""},
        ProcessCase{"runs_a_trusted_executable", "orvane", true, kStranger, false, false, true,
                    kOwner, true, ""},
        ProcessCase{"squatter", "orvane-not-really", false, kStranger, false, false, true, kOwner,
                    false,
                    " (\"<exe>\"), which is not taken for the telephony service: it runs as uid "
                    "4343, neither root, this program's user nor the pid file's owner (uid "
                    "<owner>); it started after the pid file was last written; its executable "
                    "<exe> is writable by all"},
        ProcessCase{"nothing_readable_but_the_link", "orvane", false, -1, false, true, true, kOwner,
                    false,
                    " (\"<exe>\"), which is not taken for the telephony service: its account "
                    "cannot be read; its start time cannot be read; its executable <exe> is "
                    "writable by all"}),
    testsupport::CaseName);

TEST(InstanceGuardEdgeTest, StaleOrUnjudgedProcesses) {
  testsupport::TempDir tmp;
  const fs::path pidFile = fs::path(tmp.path()) / "orvane.pid";
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  ASSERT_TRUE(WriteFile(pidFile, std::to_string(gone)));
  // A stale pid: nothing runs, nothing passed over.
  const InstanceVerdict stale = CheckInstance({.pidFile = pidFile.string()});
  EXPECT_FALSE(stale.running);
  EXPECT_EQ(stale.passedOver, "");
  // No process file system where processes are looked up: not judged, and said so.
  const InstanceVerdict noProc =
      CheckInstance({.pidFile = pidFile.string(), .procRoot = tmp.path()});
  EXPECT_FALSE(noProc.running);
  EXPECT_EQ(noProc.passedOver, "Orvane pid file " + pidFile.string() + " names pid " +
                                   std::to_string(gone) +
                                   ", which cannot be judged: " + tmp.path() +
                                   " is not the process file system, so the start "
                                   "goes on");
  // No pid file, or one that is not digits only: nothing looked up.
  for (const char* text : {"", "12 ", "../1", "-1"}) {
    if (*text == '\0') {
      fs::remove(pidFile);
    } else {
      ASSERT_TRUE(WriteFile(pidFile, text));
    }
    const InstanceVerdict v = CheckInstance({.pidFile = pidFile.string(), .procRoot = tmp.path()});
    EXPECT_FALSE(v.running) << text;
    EXPECT_EQ(v.passedOver, "") << text;
  }
}

}  // namespace
}  // namespace tesk
