#include "teskutil/daemon.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "teskconf/teskconf.h"
#include "testsupport/child.h"
#include "testsupport/files.h"
#include "testsupport/sleeper.h"
#include "testsupport/subprocess.h"
#include "testsupport/tempdir.h"

namespace fs = std::filesystem;

namespace tesk {
namespace {

using testsupport::ReadFile;
using testsupport::Sleeper;
using testsupport::WriteFile;

int OpenDescriptorCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Waits up to ten seconds for `path` to hold a complete record (ending in "\n").
std::string AwaitFile(const fs::path& path) {
  (void)testsupport::WaitFor([&] { return ReadFile(path).ends_with('\n'); },
                             std::chrono::seconds(10));  // the caller judges what is there
  return ReadFile(path);
}

// A temporary installation home; the directory name carries no "orvane".
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(home.string().find("orvane"), std::string::npos) << "choose another TMPDIR";
  }
  void TearDown() override { unsetenv("TESKOV_ROOT"); }

  testsupport::TempDir dir;  // removed with everything in it after the test
  fs::path home = dir.path();
};

TEST(FindEnv, FirstExactNameWinsAndValueIsEverythingAfterTheFirstEquals) {
  struct Case {
    std::vector<const char*> env;
    std::optional<std::string> expected;
  } cases[] = {
      {{"PATH=/bin", "TESKOV_ROOT=/opt/x"}, "/opt/x"},
      {{"TESKOV_ROOT=/opt/a=b"}, "/opt/a=b"},
      {{"TESKOV_ROOT=/x", "TESKOV_ROOT=/y"}, "/x"},
      {{"TESKOV_ROOT="}, ""},
      {{"TESKOV_ROOT", "TESKOV_ROOT=/later"}, "/later"},  // no "=": no match, scan goes on
      {{"teskov_root=/x", "TESKOV_ROOT_OLD=/x", " TESKOV_ROOT=/x", "", "TESKOV_ROOT"},
       std::nullopt},
      {{}, std::nullopt},
  };
  for (auto& c : cases) {
    c.env.push_back(nullptr);
    EXPECT_EQ(FindEnv(c.env.data(), "TESKOV_ROOT"), c.expected)
        << (c.env.size() > 1 ? c.env[0] : "(empty environment)");
  }
}

using CheckPIDTest = TempHome;

TEST_F(CheckPIDTest, TrueOnlyForTheDigitsOfAProcessRunningAMarkedExecutable) {
  const Sleeper service({.copyAt = home / "orvane-svc" / "service"});
  const Sleeper other({.copyAt = home / "bin" / "plain"});
  const std::string digits = service.id();
  struct Case {
    std::string pidFile;
    bool running;
  } cases[] = {
      {digits, true},
      {digits + "\n", false},            // line end makes it no pid
      {" " + digits, false},             // leading blank
      {other.id(), false},               // process without the mark
      {"", false},                       // empty file
      {"self", false},                   // not a pid: must not name this process
      {"./" + digits, false},            // names the service, but is no pid text
      {"../../proc/1", false},           // not a pid: must not steer the path
      {digits + "999999999999", false},  // judged by the first 12 bytes only
  };
  setenv("TESKOV_ROOT", home.c_str(), 1);
  for (const auto& c : cases) {
    WriteFile(home / "orvane.pid", c.pidFile);
    const int before = OpenDescriptorCount();
    EXPECT_EQ(CheckPID(), c.running) << '"' << c.pidFile << '"';
    EXPECT_EQ(OpenDescriptorCount(), before) << "descriptor left open";
  }
}

TEST_F(CheckPIDTest, StalePidFileAnswersFalse) {
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  setenv("TESKOV_ROOT", home.c_str(), 1);
  WriteFile(home / "orvane.pid", std::to_string(gone));
  EXPECT_FALSE(CheckPID());
}

TEST_F(CheckPIDTest, FalseWithoutHomePidFileOrReadableFile) {
  const Sleeper service({.copyAt = home / "orvane" / "svc"});
  WriteFile(home / "orvane.pid", service.id());
  setenv("TESKOV_ROOT", home.c_str(), 1);
  ASSERT_TRUE(CheckPID());

  unsetenv("TESKOV_ROOT");  // the guard needs the home to find the pid file
  EXPECT_FALSE(CheckPID());

  setenv("TESKOV_ROOT", (home / "elsewhere").c_str(), 1);  // no pid file there
  EXPECT_FALSE(CheckPID());

  fs::remove(home / "orvane.pid");
  fs::create_directory(home / "orvane.pid");  // a directory cannot be read
  setenv("TESKOV_ROOT", home.c_str(), 1);
  EXPECT_FALSE(CheckPID());
}

TEST_F(CheckPIDTest, FifoAsPidFileAnswersFalseWithoutBlocking) {
  ASSERT_EQ(mkfifo((home / "orvane.pid").c_str(), 0600), 0);
  setenv("TESKOV_ROOT", home.c_str(), 1);
  // In a child with a time limit: an open that blocks ends it by SIGALRM.
  EXPECT_EQ(testsupport::RunInChild([] {
              alarm(10);
              return CheckPID() ? std::string("answered true") : std::string();
            }),
            "");
}

using LaunchTest = TempHome;

TEST_F(LaunchTest, ProgramThatCannotStartIsReportedWithPathAndReason) {
  const fs::path missing = home / "bin" / "orvaneCheck";
  const fs::path notExecutable = home / "noexec";
  const fs::path notAProgram = home / "garbage";
  WriteFile(notExecutable, "#!/bin/sh\n");
  chmod(notExecutable.c_str(), 0644);
  WriteFile(notAProgram, "\x01\x02 not a program");
  chmod(notAProgram.c_str(), 0755);
  struct Case {
    fs::path path;
    std::string reason;
  } cases[] = {
      {missing, "no such file or directory"},
      {notExecutable, "permission denied"},
      {notAProgram, "exec format error"},
  };
  for (const auto& c : cases) {
    auto [pid, err] = LaunchCheckProgram(c.path);
    EXPECT_EQ(pid, -1);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Text(), "fork/exec " + c.path.string() + ": " + c.reason);
  }
}

TEST_F(LaunchTest, NullDeviceThatCannotBeProvidedIsNamedInTheLaunchError) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to replace /dev in a private mount namespace";
  const std::string program = (home / "orvaneCheck").string();
  WriteFile(program, "#!/bin/sh\n");
  chmod(program.c_str(), 0755);
  struct Case {
    const char* name;
    std::function<void()> prepare;  // runs with an empty tmpfs on /dev
    std::string reason;
  };
  const Case cases[] = {
      {"missing", [] {}, "no such file or directory"},
      {"regular file", [] { WriteFile("/dev/null", ""); }, "not a character device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string result = testsupport::RunInChild(
        [&] {
          c.prepare();
          auto [pid, err] = LaunchCheckProgram(program);
          return fmt::format("{} {}", pid, err ? err->Text() : "none");
        },
        1, "/dev");
    if (const auto why = testsupport::SkipReason(result)) GTEST_SKIP() << *why;
    EXPECT_EQ(result, "-1 fork/exec " + program +
                          ": cannot open /dev/null for the standard descriptors: " + c.reason);
  }
}

// The detached process records what it became; the test reads it back.
TEST_F(LaunchTest, DetachedProcessLeadsANewSessionIgnoresHangUpAndLaunches) {
  const fs::path report = home / "report";
  fs::create_directories(home / "bin");
  WriteFile(home / "bin" / "orvaneCheck", "#!/bin/sh\nsleep 0\n");
  chmod((home / "bin" / "orvaneCheck").c_str(), 0755);

  const pid_t starter = fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    umask(022);
    gTeskConfig = new TeskConfig();
    gTeskConfig->SetHomeDir(home.string());
    auto [pid, err] = DeamonizeProcessCheck();
    // Only the detached process gets here, with the mask it had before: only
    // the check program starts with mask 0. A hang-up must not end it.
    kill(getpid(), SIGHUP);
    const mode_t mask = umask(0);
    std::ofstream out(report);
    out << "pid=" << pid << " err=" << (err ? err->Text() : "none")
        << " leader=" << (getsid(0) == getpid()) << " umask=" << mask << "\n";
    out.close();
    ReportStartOutcome(0);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(starter, &status, 0), starter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the starting process exits 0";

  const std::string text = ReadFile(report);  // written before the report
  EXPECT_NE(text.find(" err=none leader=1 umask=18\n"), std::string::npos) << text;  // 022
  EXPECT_EQ(text.find("pid=-1"), std::string::npos) << text;
}

TEST_F(LaunchTest, DetachReportsAMissingProgramFromTheDetachedProcess) {
  const fs::path report = home / "report";
  const pid_t starter = fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    gTeskConfig = new TeskConfig();
    gTeskConfig->SetHomeDir(home.string() + "/");  // used unchanged: two slashes
    auto [pid, err] = DeamonizeProcessCheck();
    std::ofstream(report) << pid << " " << (err ? err->Text() : "none") << "\n";
    ReportStartOutcome(1);
    _exit(1);
  }
  int status = 0;
  waitpid(starter, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "the starting process exits 1";
  EXPECT_EQ(ReadFile(report),
            "-1 fork/exec " + home.string() + "//bin/orvaneCheck: no such file or directory\n");
}

// The process that the operator started ends with what the detached process
// reports, and only a report counts as a launch. `detached` runs in the
// detached process after the detach; `wait` bounds the starter's wait.
TEST_F(LaunchTest, StartingProcessEndsWithTheDetachedProcessOutcome) {
  const fs::path out = home / "starter-out";
  const fs::path wentOn = home / "went-on";
  struct Case {
    const char* name;
    std::chrono::milliseconds wait;
    std::function<void(pid_t starter)> detached;
    int status;
    std::string said;  // the starter's standard output
  };
  const Case cases[] = {
      {"launch reported", kStartOutcomeWait, [](pid_t) { ReportStartOutcome(0); }, 0, ""},
      {"failure reported", kStartOutcomeWait, [](pid_t) { ReportStartOutcome(1); }, 1, ""},
      {"any other status is a failure", kStartOutcomeWait, [](pid_t) { ReportStartOutcome(7); }, 1,
       ""},
      {"ended without a report", kStartOutcomeWait, [](pid_t) {}, 1,
       "loader: no start outcome from the detached process: it ended without reporting one\n"},
      {"killed before its report", kStartOutcomeWait, [](pid_t) { raise(SIGKILL); }, 1,
       "loader: no start outcome from the detached process: it ended without reporting one\n"},
      // Silent until the starter has given up; the late report must neither
      // block nor end the detached process, whose SIGPIPE is at its default.
      {"silent past the wait", std::chrono::milliseconds(100),
       [&](pid_t starter) {
         (void)testsupport::WaitFor([&] { return getppid() != starter; },
                                    std::chrono::seconds(10));  // judged by the file below
         signal(SIGPIPE, SIG_DFL);
         ReportStartOutcome(0);
         WriteFile(wentOn, "went on\n");
       },
       1,
       "loader: no start outcome from the detached process: none within 100ms; the check "
       "program may still start\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(wentOn);
    const pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
      const int said = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (said < 0 || dup2(said, STDOUT_FILENO) < 0) _exit(99);
      gTeskConfig = new TeskConfig();
      gTeskConfig->SetHomeDir(home.string());  // no program there: the launch fails at once
      const pid_t self = getpid();
      (void)DeamonizeProcessCheck(c.wait);
      c.detached(self);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(starter, &status, 0), starter);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    EXPECT_EQ(ReadFile(out), c.said);
    if (std::string(c.name) == "silent past the wait") {
      EXPECT_EQ(AwaitFile(wentOn), "went on\n") << "the detached process goes on alone";
    }
  }
}

}  // namespace
}  // namespace tesk
