#include "teskutil/daemon.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
    // The check says the same before any start; a file's format only exec
    // itself tells.
    if (c.reason != "exec format error") {
      const ErrorValue judged = JudgeLaunch(c.path);
      ASSERT_NE(judged, nullptr) << c.path;
      EXPECT_EQ(judged->Text(), err->Text());
    }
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
    StartOutcome outcome;
    auto [pid, err] = DeamonizeProcessCheck(outcome);
    // Only the detached process gets here, with the mask it had before: only
    // the check program starts with mask 0. A hang-up must not end it.
    kill(getpid(), SIGHUP);
    const mode_t mask = umask(0);
    std::ofstream out(report);
    out << "pid=" << pid << " err=" << (err ? err->Text() : "none")
        << " leader=" << (getsid(0) == getpid()) << " umask=" << mask << "\n";
    out.close();
    outcome.Launched(pid);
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
    StartOutcome outcome;
    auto [pid, err] = DeamonizeProcessCheck(outcome);
    std::ofstream(report) << pid << " " << (err ? err->Text() : "none") << "\n";
    outcome.Failed(err ? err->Text() : "none");
    _exit(1);
  }
  int status = 0;
  waitpid(starter, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "the starting process exits 1";
  EXPECT_EQ(ReadFile(report),
            "-1 fork/exec " + home.string() + "//bin/orvaneCheck: no such file or directory\n");
}

// The plain form reports the launch itself, as soon as it is known.
TEST_F(LaunchTest, PlainFormReportsTheLaunchAtOnce) {
  fs::create_directories(home / "bin");
  WriteFile(home / "bin" / "orvaneCheck", "#!/bin/sh\n");
  chmod((home / "bin" / "orvaneCheck").c_str(), 0755);
  for (const bool present : {true, false}) {
    SCOPED_TRACE(present ? "launched" : "missing program");
    if (!present) fs::remove(home / "bin" / "orvaneCheck");
    const pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
      gTeskConfig = new TeskConfig();
      gTeskConfig->SetHomeDir(home.string());
      const pid_t self = getpid();
      (void)DeamonizeProcessCheck();
      // The report has gone out already: the starter ends without waiting for
      // this process, which waits for the starter's end before it ends.
      (void)testsupport::WaitFor([&] { return getppid() != self; },
                                 std::chrono::seconds(10));  // the starter's status tells
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(starter, &status, 0), starter);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), present ? 0 : 1);
  }
}

// How the process that the operator started ends, for each way the detached
// process treats its StartOutcome.
struct StarterCase {
  const char* name;
  std::chrono::milliseconds wait;
  // Runs in the detached process after the detach; `starter` is the process
  // that the operator started.
  std::function<void(StartOutcome& outcome, pid_t starter)> detached;
  int status;
  std::string said;  // the starter's standard output
};

// The detached process waits until the starter has ended before it ends
// itself: the starter's end must come from a report, not from the channel's
// close at this process's end.
void OutliveTheStarter(pid_t starter) {
  (void)testsupport::WaitFor([&] { return getppid() != starter; },
                             std::chrono::seconds(10));  // the starter's status tells
}

class StarterTest : public TempHome {
 protected:
  // Runs one case: returns the starter's exit status (-1 for a signal) and
  // leaves its standard output in `out` and its standard error in `err`. With
  // `journal`, JOURNAL_STREAM names the starter's standard error; with
  // `notifySocket`, NOTIFY_SOCKET is that path.
  int RunStarter(const StarterCase& c, bool journal = false, const std::string& notifySocket = "") {
    const pid_t starter = fork();
    if (starter < 0) return -2;
    if (starter == 0) {
      const int said = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const int errors = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (said < 0 || errors < 0 || dup2(said, STDOUT_FILENO) < 0 ||
          dup2(errors, STDERR_FILENO) < 0)
        _exit(99);
      unsetenv("NOTIFY_SOCKET");
      unsetenv("JOURNAL_STREAM");
      if (journal) {
        struct stat st {};
        if (fstat(STDERR_FILENO, &st) != 0) _exit(99);
        setenv("JOURNAL_STREAM", fmt::format("{}:{}", st.st_dev, st.st_ino).c_str(), 1);
      }
      if (!notifySocket.empty()) setenv("NOTIFY_SOCKET", notifySocket.c_str(), 1);
      gTeskConfig = new TeskConfig();
      gTeskConfig->SetHomeDir(home.string());  // no program there: the launch fails at once
      const pid_t self = getpid();
      StartOutcome outcome;
      (void)DeamonizeProcessCheck(outcome, c.wait);
      c.detached(outcome, self);
      _exit(0);
    }
    int status = 0;
    if (waitpid(starter, &status, 0) != starter) return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path out = home / "starter-out";
  fs::path err = home / "starter-err";
};

TEST_F(StarterTest, EndsWithTheReportedOutcomeAndOnlyAReportCountsAsALaunch) {
  const fs::path wentOn = home / "went-on";
  const std::string noReport =
      "loader: no start outcome from the detached process: it ended without reporting one\n";
  const StarterCase cases[] = {
      {"launch reported", kStartOutcomeWait,
       [](StartOutcome& o, pid_t starter) {
         o.Launched(4242);
         OutliveTheStarter(starter);
       },
       0, ""},
      {"failure reported", kStartOutcomeWait,
       [](StartOutcome& o, pid_t starter) {
         o.Failed("fork/exec /x: no such file or directory");
         OutliveTheStarter(starter);
       },
       1, ""},
      {"only the first report counts", kStartOutcomeWait,
       [](StartOutcome& o, pid_t starter) {
         o.Failed("first");
         o.Launched(4242);
         OutliveTheStarter(starter);
       },
       1, ""},
      {"dropped without a report", kStartOutcomeWait,
       [](StartOutcome& o, pid_t starter) {
         { const StartOutcome dropped = std::move(o); }
         EXPECT_FALSE(o.Pending());
         OutliveTheStarter(starter);
       },
       1, noReport},
      {"assigned over without a report", kStartOutcomeWait,
       [](StartOutcome& o, pid_t starter) {
         o = StartOutcome();
         OutliveTheStarter(starter);
       },
       1, noReport},
      {"ended without a report", kStartOutcomeWait, [](StartOutcome&, pid_t) { _exit(0); }, 1,
       noReport},
      {"killed before its report", kStartOutcomeWait, [](StartOutcome&, pid_t) { raise(SIGKILL); },
       1, noReport},
      // Silent until the starter has given up; the late report must neither
      // block nor end the detached process, whose SIGPIPE is at its default.
      {"silent past the wait", std::chrono::milliseconds(100),
       [&](StartOutcome& o, pid_t starter) {
         OutliveTheStarter(starter);
         signal(SIGPIPE, SIG_DFL);
         o.Launched(4242);
         WriteFile(wentOn, "went on\n");
       },
       1,
       "loader: no start outcome from the detached process: none within 100ms; the check "
       "program may still start\n"},
  };
  for (const StarterCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(wentOn);
    EXPECT_EQ(RunStarter(c), c.status);
    EXPECT_EQ(ReadFile(out), c.said);
    EXPECT_EQ(ReadFile(err), "") << "outside a service manager nothing goes to the error stream";
    if (std::string(c.name) == "silent past the wait") {
      EXPECT_EQ(AwaitFile(wentOn), "went on\n") << "the detached process goes on alone";
    }
  }
}

// Under a service manager (the error stream is the journal stream) a failed
// start leaves one line at error priority; the standard output is unchanged.
TEST_F(StarterTest, FailureUnderTheJournalLeavesOneErrorPriorityLine) {
  const StarterCase cases[] = {
      {"failure reported", kStartOutcomeWait,
       [](StartOutcome& o, pid_t) { o.Failed("fork/exec /x\ny: no such file or directory"); }, 1,
       ""},
      {"no report within the wait", std::chrono::seconds(1),
       [](StartOutcome&, pid_t starter) { OutliveTheStarter(starter); }, 1,
       "loader: no start outcome from the detached process: none within 1s; the check program "
       "may still start\n"},
  };
  const std::string expected[] = {
      // The reason's line end is escaped: one line, one journal entry.
      "<3>loader: start failed: fork/exec /x\\ny: no such file or directory\n",
      "<3>loader: start failed: no start outcome from the detached process: none within 1s; the "
      "check program may still start\n",
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(RunStarter(cases[i], /*journal=*/true), cases[i].status);
    EXPECT_EQ(ReadFile(out), cases[i].said);
    EXPECT_EQ(ReadFile(err), expected[i]);
  }
}

// A stand-in for the service manager's notification socket: it keeps every
// message and answers the barrier (closes the descriptor that comes with it).
class FakeManager {
 public:
  // `name` is a path, or an abstract name written with a leading '@', as
  // NOTIFY_SOCKET names either.
  explicit FakeManager(const std::string& name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", name.c_str());
    socklen_t length = sizeof address;
    if (name.starts_with('@')) {
      address.sun_path[0] = '\0';
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    }
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    if (bound_) reader_ = std::thread([this] { Read(); });
  }
  ~FakeManager() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);  // ends the reader's recvmsg
    if (reader_.joinable()) reader_.join();
  }
  bool bound() const { return bound_; }
  std::string messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  void Read() {
    for (;;) {
      char text[4096];
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
      iovec part{text, sizeof text};
      msghdr message{};
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
      if (n <= 0) return;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int passed;
          std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
          close(passed);  // the barrier's answer
        }
      }
      std::lock_guard lock(mutex_);
      messages_.append(text, static_cast<std::size_t>(n)).append("|");
    }
  }

  int fd_ = -1;
  bool bound_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::string messages_;
};

TEST_F(StarterTest, LaunchUnderANotifyingManagerNamesTheMainProcessAndReadiness) {
  const Sleeper checkProgram;
  const pid_t running = checkProgram.pid();
  const pid_t ended = [] {
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    return gone;
  }();
  const std::string abstractName = fmt::format("@teskov-test-{}", getpid());
  struct Case {
    const char* name;
    std::string socket;  // NOTIFY_SOCKET; empty: the path "notify" in the home
    bool manager;        // a manager listens on NOTIFY_SOCKET
    pid_t reported;
    int status;
    std::string told;    // what the manager received
    std::string errors;  // the starter's error stream
  } cases[] = {
      {"running check program", "", true, running, 0,
       fmt::format("MAINPID={}\nREADY=1|BARRIER=1|", running), ""},
      {"abstract socket name", abstractName, true, running, 0,
       fmt::format("MAINPID={}\nREADY=1|BARRIER=1|", running), ""},
      {"check program that has ended already", "", true, ended, 1,
       fmt::format("MAINPID={}\nREADY=1|BARRIER=1|", ended),
       fmt::format("loader: start failed: the check program (pid {}) ended at once; the "
                   "installation log may say more\n",
                   ended)},
      // A notice that cannot be delivered is a warning: the check program runs.
      {"nobody listens on the socket", "", false, running, 0, "",
       fmt::format("loader: cannot tell the service manager that the check program runs as pid "
                   "{}: NOTIFY_SOCKET \"{}\": connection refused\n",
                   running, (home / "notify").string())},
      {"a name that is no socket's", "notify", false, running, 0, "",
       fmt::format("loader: cannot tell the service manager that the check program runs as pid "
                   "{}: NOTIFY_SOCKET \"notify\": neither an absolute path nor an abstract name\n",
                   running)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string socketPath = c.socket.empty() ? (home / "notify").string() : c.socket;
    fs::remove(home / "notify");
    std::optional<FakeManager> manager;
    if (c.manager) {
      manager.emplace(socketPath);
      ASSERT_TRUE(manager->bound());
    } else if (c.socket.empty()) {
      // A socket file whose owner has gone: sending to it is refused.
      const int stale = socket(AF_UNIX, SOCK_DGRAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
      ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      close(stale);
    }
    const pid_t reported = c.reported;
    const StarterCase starter{"", kStartOutcomeWait,
                              [reported](StartOutcome& o, pid_t) { o.Launched(reported); }, 0, ""};
    EXPECT_EQ(RunStarter(starter, /*journal=*/false, socketPath), c.status);
    EXPECT_EQ(ReadFile(out), "");
    EXPECT_EQ(ReadFile(err), c.errors) << "not the journal stream: no priority prefix";
    if (manager) {
      EXPECT_TRUE(testsupport::WaitFor([&] { return manager->messages() == c.told; },
                                       std::chrono::seconds(5)))
          << manager->messages();
    }
  }
}

// A shell in a terminal that a service opened inherits JOURNAL_STREAM: a
// stream that is not the process's own output is no service manager.
TEST_F(StarterTest, JournalStreamOfAnotherFileIsNoServiceManager) {
  const StarterCase failure{"failure", kStartOutcomeWait,
                            [](StartOutcome& o, pid_t) { o.Failed("why"); }, 1, ""};
  const pid_t starter = fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    struct stat st {};
    if (stat(home.c_str(), &st) != 0) _exit(98);
    setenv("JOURNAL_STREAM", fmt::format("{}:{}", st.st_dev, st.st_ino).c_str(), 1);
    const int errors = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (errors < 0 || dup2(errors, STDERR_FILENO) < 0) _exit(99);
    unsetenv("NOTIFY_SOCKET");
    gTeskConfig = new TeskConfig();
    gTeskConfig->SetHomeDir(home.string());
    StartOutcome outcome;
    (void)DeamonizeProcessCheck(outcome);
    failure.detached(outcome, 0);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(starter, &status, 0), starter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_EQ(ReadFile(err), "");
}

}  // namespace
}  // namespace tesk
