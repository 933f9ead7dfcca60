// End-to-end tests of the built loader against what another account can
// plant: entries in a shared log directory, a notification socket that never
// reads, a process that takes over a stale pid of the telephony service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/account.h"
#include "testsupport/child.h"
#include "testsupport/files.h"
#include "testsupport/program.h"
#include "testsupport/subprocess.h"
#include "testsupport/tempdir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::LogRecords;
using testsupport::Outcome;
using testsupport::ReadFile;
using testsupport::Today;
using testsupport::WriteFile;

// The check program's record ("name=value" lines), once it is there (ten
// seconds at most).
std::map<std::string, std::string> AwaitRecord(const fs::path& file) {
  (void)testsupport::WaitFor([&] { return fs::exists(file); }, std::chrono::seconds(10));
  std::map<std::string, std::string> record;
  std::istringstream lines(ReadFile(file));
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) record.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return record;
}

// Ends the check program that `record` names, when it still runs.
void EndCheckProgram(const std::map<std::string, std::string>& record) {
  const auto pid = record.find("pid");
  if (pid != record.end()) (void)::kill(std::stoi(pid->second), SIGKILL);
}

// A process started (as root, or as the unprivileged account) from a copy
// of sleep(1), killed and reaped with the object.
class Service {
 public:
  Service(const fs::path& executable, bool unprivileged) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close_range(3, ~0U, 0);
      if (unprivileged && !testsupport::GiveUpRoot()) ::_exit(125);
      const char* argv[] = {"orvane", "600", nullptr};
      ::execv(executable.c_str(), const_cast<char* const*>(argv));
      ::_exit(127);
    }
    // Running once its executable is the copy.
    const std::string link = "/proc/" + std::to_string(pid_) + "/exe";
    (void)testsupport::WaitFor([&] {
      std::error_code ec;
      return fs::read_symlink(link, ec).string().starts_with(executable.string());
    });
  }
  ~Service() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  std::string id() const { return std::to_string(pid_); }

 private:
  pid_t pid_ = -1;
};

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Other accounts must reach what the tests plant for them.
    fs::permissions(home, fs::perms(0755));
    fs::create_directories(home / "config");
    fs::permissions(home / "config", fs::perms(0755));
    WriteConfig("1", "3");
    fs::create_directories(home / "bin");
    fs::permissions(home / "bin", fs::perms(0755));
    fs::copy_file(CHECK_RECORDER, home / "bin" / "orvaneCheck");
    fs::permissions(home / "bin" / "orvaneCheck", fs::perms(0755));
  }
  void WriteConfig(const std::string& sizeMB, const std::string& num) {
    WriteFile(home / "config" / "teskov.xml",
              "<TESKOV><LOG><PATH>log</PATH><DISKLIMIT>0</DISKLIMIT><LEVEL>INFO</LEVEL>"
              "<OUTPUT>FILE</OUTPUT><ROTATE size=\"" +
                  sizeMB + "\" num=\"" + num + "\" yesno=\"YES\"/></LOG></TESKOV>\n");
    fs::permissions(home / "config" / "teskov.xml", fs::perms(0644));
  }
  std::vector<std::string> Env() const {
    return {"PATH=/usr/bin:/bin", "TESKOV_ROOT=" + home.string(),
            "RECORD_FILE=" + recordFile.string(), "RECORD_SLEEP=60"};
  }
  Outcome RunLoader(std::vector<std::string> env) {
    return testsupport::RunProgram(
        {.argv = {LOADER}, .env = env, .beforeExec = [] { ::close_range(3, ~0U, 0); }});
  }
  fs::path LogFile() const { return home / "log" / ("teskov.log-" + Today()); }

  // Runs `body` as the unprivileged account, in a forked child.
  static std::string AsNobody(const std::function<std::string()>& body) {
    return testsupport::RunInChild([&]() -> std::string {
      if (!testsupport::GiveUpRoot()) return "cannot give up root";
      return body();
    });
  }

 private:
  testsupport::TempDir dir_;

 protected:
  fs::path home = dir_.path();
  fs::path recordFile = home / "record";
};

// A shared log directory (root's, sticky, writable by all): another account
// has planted entries under the day's names. With a budget of three files
// and the day's file at the threshold, the loader's records still go into a
// fresh day's file, the full one moves to a number nobody else holds, and
// every planted entry stays as it was.
TEST_F(GuardTest, EntriesPlantedInASharedLogDirectoryNeitherSilenceNorStopTheLog) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant entries as another account";
  struct Case {
    const char* name;
    std::vector<std::string> ownRotated;  // the logger's rotated files before the start
    std::vector<std::string> files;       // planted files (name suffixes)
    std::vector<std::string> dirs;        // planted directories
    std::string fullFileAfter;            // where the full day's file is after the start
  } cases[] = {
      {"three foreign names", {}, {".a", ".b", ".c"}, {}, ".01"},
      {"a directory under the first number", {}, {}, {".01"}, ".02"},
      {"a foreign file at the next number", {".01"}, {".02"}, {}, ".01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home / "log");
    fs::remove(recordFile);
    fs::create_directories(home / "log");
    fs::permissions(home / "log", fs::perms(01777));
    WriteFile(LogFile(), std::string(1048575, 'x') + "\n");  // at the threshold
    for (const std::string& r : c.ownRotated) WriteFile(LogFile().string() + r, "own " + r);
    ASSERT_EQ(AsNobody([&]() -> std::string {
                for (const std::string& f : c.files)
                  if (!WriteFile(LogFile().string() + f, "nobody's")) return "cannot plant " + f;
                for (const std::string& d : c.dirs)
                  if (::mkdir((LogFile().string() + d).c_str(), 0755) != 0)
                    return "cannot plant " + d;
                return "";
              }),
              "");

    const Outcome run = RunLoader(Env());
    const auto record = AwaitRecord(recordFile);
    EndCheckProgram(record);
    EXPECT_EQ(run.exitStatus, 0) << run.out;
    EXPECT_EQ(run.out, "");
    ASSERT_EQ(record.count("pid"), 1u) << "check program did not run";
    // The day's file holds the two records and nothing else (not the full
    // file's megabyte, which a failure would print whole).
    const std::vector<std::string> records = LogRecords(LogFile());
    ASSERT_EQ(records.size(), 2u) << "the records went elsewhere, or nowhere";
    EXPECT_EQ(records[0], "[INFO][-1]> Started Orvane Loader");
    EXPECT_EQ(records[1], "[INFO][-1]> Loaded Orvane Check : [" + record.at("pid") + "]");
    EXPECT_TRUE(ReadFile(LogFile().string() + c.fullFileAfter) == std::string(1048575, 'x') + "\n")
        << "the full file is not at " << c.fullFileAfter;
    for (const std::string& f : c.files) {
      struct stat st {};
      ASSERT_EQ(::lstat((LogFile().string() + f).c_str(), &st), 0) << f << " was renamed";
      EXPECT_EQ(st.st_uid, testsupport::kUnprivilegedUid);
      EXPECT_EQ(ReadFile(LogFile().string() + f), "nobody's") << f;
    }
    for (const std::string& d : c.dirs) EXPECT_TRUE(fs::is_directory(LogFile().string() + d)) << d;
    for (const auto& entry : fs::directory_iterator(home / "log")) {
      if (!entry.is_regular_file()) continue;
      EXPECT_LE(entry.file_size(), 2u * 1048576) << entry.path() << " grew past twice";
    }
  }
}

// NOTIFY_SOCKET names what cannot take the notice: a socket whose queue is
// full (the loader gives up within its bound), or a stale name. The check
// program runs either way: the start is a success with a warning on the
// error stream (warning priority under the journal), never a status that
// tells a script to start a second one.
TEST_F(GuardTest, UndeliverableNoticeIsAWarningAndTheStartStands) {
  const std::string abstractName = "@teskov-guard-test-" + std::to_string(getpid());
  // A socket bound by the test that never reads: its queue is filled first.
  const fs::path fullPath = home / "full.sock";
  const int full = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(full, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", fullPath.c_str());
  ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  {
    const int filler = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int sent = 0;
    while (::send(filler, "x", 1, 0) == 1) ++sent;
    ASSERT_EQ(errno, EAGAIN) << "after " << sent << " datagrams";
    ::close(filler);
  }
  const std::string asJournal =
      "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) && export JOURNAL_STREAM && exec \"$0\"";
  struct Case {
    const char* name;
    std::string socket;
    bool journal;
    std::string why;
  } cases[] = {
      {"a full queue", fullPath.string(), false, "its queue stayed full for 5s"},
      {"no such path", (home / "missing").string(), false, "no such file or directory"},
      {"an abstract name nobody binds", abstractName, true, "connection refused"},
      {"a relative name", "notify", false, "neither an absolute path nor an abstract name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(recordFile);
    std::vector<std::string> env = Env();
    env.push_back("NOTIFY_SOCKET=" + c.socket);
    testsupport::Subprocess loader(
        {.argv = c.journal ? std::vector<std::string>{"/bin/sh", "-c", asJournal, LOADER}
                           : std::vector<std::string>{LOADER},
         .env = env,
         .beforeExec = [] { ::close_range(3, ~0U, 0); }});
    // A hang guard: a loader that waits on the socket never ends by itself.
    const bool ended = loader.Wait(std::chrono::seconds(30));
    const auto record = AwaitRecord(recordFile);
    EndCheckProgram(record);
    ASSERT_TRUE(ended) << "the loader waited on the socket";
    EXPECT_EQ(loader.exitStatus, 0) << loader.err;
    EXPECT_EQ(loader.out, "");
    ASSERT_EQ(record.count("pid"), 1u) << "check program did not run";
    EXPECT_EQ(loader.err, std::string(c.journal ? "<4>" : "") +
                              "loader: cannot tell the service manager that the check program "
                              "runs as pid " +
                              record.at("pid") + ": NOTIFY_SOCKET \"" + c.socket + "\": " + c.why +
                              "\n");
  }
  ::close(full);
}

// The pid file names a live process whose executable's path holds "orvane".
// It holds the start off when the installation could have started it; a
// process of another account that took over a stale pid, running its own
// program, does not: the start goes on and the log says which process was
// passed over and why.
TEST_F(GuardTest, OnlyAServiceTheInstallationCouldHaveStartedHoldsTheStartOff) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run processes as another account";
  testsupport::TempDir otherDir;  // the other account's own directory
  const fs::path other = otherDir.path();
  fs::permissions(other, fs::perms(0755));
  if (const std::string why = testsupport::WhyUnreachable(other.string(), X_OK); !why.empty())
    GTEST_SKIP() << why;
  ASSERT_EQ(::chown(other.c_str(), testsupport::kUnprivilegedUid, testsupport::kUnprivilegedGid),
            0);
  // Its program: a copy of sleep(1) of its own.
  const fs::path ownProgram = other / "orvane-not-really";
  fs::copy_file("/bin/sleep", ownProgram);
  ASSERT_EQ(
      ::chown(ownProgram.c_str(), testsupport::kUnprivilegedUid, testsupport::kUnprivilegedGid), 0);
  fs::permissions(ownProgram, fs::perms(0755));
  // The installation's program, root's alone.
  const fs::path installed = home / "orvane" / "service";
  fs::create_directories(installed.parent_path());
  fs::permissions(installed.parent_path(), fs::perms(0755));
  fs::copy_file("/bin/sleep", installed);
  fs::permissions(installed, fs::perms(0755));

  const fs::path pidFile = home / "orvane.pid";
  const auto writtenAnHourAgo = [&] {
    const timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, pidFile.c_str(), times, 0), 0);
  };
  {
    SCOPED_TRACE("a squatter of a stale pid");
    const Service squatter(ownProgram, /*unprivileged=*/true);
    WriteFile(pidFile, squatter.id());
    writtenAnHourAgo();
    fs::remove_all(home / "log");
    const Outcome run = RunLoader(Env());
    const auto record = AwaitRecord(recordFile);
    EndCheckProgram(record);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, "");
    ASSERT_EQ(record.count("pid"), 1u) << "the squatter held the start off";
    const auto records = LogRecords(LogFile());
    ASSERT_EQ(records.size(), 3u);
    // Each reason in turn; the last is the trusted walk's own text.
    const std::string passedOver =
        "[WARN][-1]> Orvane pid file " + pidFile.string() + " names pid " + squatter.id() + " (\"" +
        ownProgram.string() +
        "\"), which is not taken for the telephony service: it runs as uid 65534, neither root, "
        "this program's user nor the pid file's owner (uid 0); it started after the pid file "
        "was last written; its executable " +
        ownProgram.string() + " is owned by ";
    EXPECT_EQ(records[0].substr(0, passedOver.size()), passedOver);
    EXPECT_NE(records[0].find("65534", passedOver.size()), std::string::npos) << records[0];
    EXPECT_EQ(records[1], "[INFO][-1]> Started Orvane Loader");
  }
  struct Control {
    const char* name;
    fs::path program;
    bool pidFileBeforeStart;  // written an hour before the service started
    bool upgraded;            // its executable replaced on disk while it runs
  } controls[] = {
      // A root wrapper started it and then wrote the pid file.
      {"a service of its own account that a root wrapper started", ownProgram, false, false},
      {"a service upgraded while it runs", installed, true, true},
  };
  for (const Control& c : controls) {
    SCOPED_TRACE(c.name);
    fs::remove(recordFile);
    fs::remove_all(home / "log");
    const Service service(c.program, /*unprivileged=*/true);
    WriteFile(pidFile, service.id());
    if (c.pidFileBeforeStart) writtenAnHourAgo();
    if (c.upgraded) {
      const fs::path next = installed.string() + ".new";
      fs::copy_file("/bin/true", next);
      fs::permissions(next, fs::perms(0755));
      fs::rename(next, installed);
    }
    const Outcome run = RunLoader(Env());
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, "Orvane Already Running. Terminating...\n");
    EXPECT_FALSE(fs::exists(home / "log"));
    EXPECT_FALSE(fs::exists(recordFile));
  }
}

// Without the process file system nothing can be judged: the answer stays
// that the service does not run, and the log says why.
TEST_F(GuardTest, WithoutProcTheStartGoesOnAndSaysWhy) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hide /proc in a mount namespace";
  WriteFile(home / "orvane.pid", std::to_string(getpid()));
  const std::string outcome = testsupport::RunInChild([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/proc", "tmpfs", 0, "size=1m") != 0)
      return testsupport::SkipBecause(std::string("cannot hide /proc: ") + std::strerror(errno));
    const Outcome run = testsupport::RunToEnd(
        {.argv = {LOADER}, .env = Env(), .beforeExec = [] { ::close_range(3, ~0U, 0); }});
    if (run.exitStatus != 0 || !run.out.empty()) return "loader: " + run.out + run.err;
    return "";
  });
  if (const auto why = testsupport::SkipReason(outcome)) GTEST_SKIP() << *why;
  EXPECT_EQ(outcome, "");
  EndCheckProgram(AwaitRecord(recordFile));
  const auto records = LogRecords(LogFile());
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0], "[WARN][-1]> Orvane pid file " + (home / "orvane.pid").string() +
                            " names pid " + std::to_string(getpid()) +
                            ", which cannot be judged: /proc is not the process file system, so "
                            "the start goes on");
}

}  // namespace
