// End-to-end tests of the built loader in temporary installation homes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "testsupport/locker.h"
#include "testsupport/program.h"
#include "testsupport/sleeper.h"
#include "testsupport/subprocess.h"
#include "testsupport/tempdir.h"

namespace fs = std::filesystem;

// Whether this build runs under AddressSanitizer or ThreadSanitizer (GCC
// defines the first two macros, clang answers __has_feature).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TESK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TESK_SANITIZED 1
#endif
#endif

namespace {

using testsupport::LogRecords;
using testsupport::Outcome;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::Today;
using testsupport::WriteFile;

// Runs `program` with exactly `env` and descriptors 0, 1, 2 only; collects its
// output until every holder of the pipes has let go. The detached loader keeps
// the operator's standard output, so when this returns it has ended too and
// every record it wrote is in the log.
Outcome RunWithEnv(const std::string& program, const std::vector<std::string>& env) {
  return RunProgram(
      {.argv = {program}, .env = env, .beforeExec = [] { ::close_range(3, ~0U, 0); }});
}

// Runs the loader with exactly `env`, after `shape` has set up the process
// that becomes the loader (async-signal-safe calls only; _exit(99) when it
// cannot). Collects the output until every holder of the pipes lets go.
Outcome RunShaped(const std::vector<std::string>& env, const std::function<void()>& shape) {
  return RunProgram({.argv = {LOADER}, .env = env, .beforeExec = shape});
}

// Waits up to ten seconds for the check program's record.
std::map<std::string, std::vector<std::string>> AwaitRecord(const fs::path& file) {
  (void)testsupport::WaitFor([&] { return fs::exists(file); },
                             std::chrono::seconds(10));  // the caller judges what is there
  std::map<std::string, std::vector<std::string>> record;
  std::istringstream lines(ReadFile(file));
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) record[line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  return record;
}

class LoaderTest : public ::testing::Test {
 protected:
  // Modes are set explicitly, whatever the test's file-creation mask: the
  // loader refuses a configuration or check program that another account
  // could change.
  void WriteConfig(const std::string& level, const std::string& extra = "") {
    fs::create_directories(home / "config");
    fs::permissions(home / "config", fs::perms(0755));
    WriteFile(home / "config" / "teskov.xml",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TESKOV version=\"1\">\n"
              "  <LOG><PATH>log</PATH><DISKLIMIT>0</DISKLIMIT><LEVEL>" +
                  level +
                  "</LEVEL><OUTPUT>FILE</OUTPUT><ROTATE size=\"30\" num=\"10\" yesno=\"YES\"/>"
                  "</LOG>\n" +
                  extra + "</TESKOV>\n");
    fs::permissions(home / "config" / "teskov.xml", fs::perms(0644));
  }
  void InstallCheckProgram(const fs::path& dir) {
    fs::create_directories(dir / "bin");
    fs::permissions(dir / "bin", fs::perms(0755));
    fs::copy_file(CHECK_RECORDER, dir / "bin" / "orvaneCheck");
    fs::permissions(dir / "bin" / "orvaneCheck", fs::perms(0755));
  }
  std::vector<std::string> Env() const {
    return {"PATH=/usr/bin:/bin", "TESKOV_ROOT=" + home.string(),
            "RECORD_FILE=" + recordFile.string(), "LAST=entry"};
  }
  // Nothing in the home but a configuration at level INFO, the check program
  // and an empty log directory.
  void FreshInstallation() {
    fs::remove_all(home);
    fs::create_directories(home / "log");
    WriteConfig("INFO");
    InstallCheckProgram(home);
  }
  Outcome RunLoader() { return RunWithEnv(LOADER, Env()); }
  fs::path LogFile() const { return home / "log" / ("teskov.log-" + Today()); }

  // The day's log could not be opened for `cause`, and the start went on all
  // the same: status 0, one report line that names the file and the cause,
  // and the check program ran.
  void ExpectLogRefusedAndStartDone(const Outcome& run, const std::string& cause) {
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    EXPECT_NE(run.out.find("Code: 4, Message: File Open Error, Error: open " + LogFile().string() +
                           ": " + cause + "\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(AwaitRecord(recordFile)["argc"], std::vector<std::string>{"1"});
  }

 private:
  testsupport::TempDir dir_;  // removed with everything in it after the test

 protected:
  fs::path home = dir_.path();
  fs::path recordFile = home / "record";
};

TEST_F(LoaderTest, StartsTheCheckProgramDetachedAndLogsItsPid) {
  WriteConfig("INFO");
  InstallCheckProgram(home);
  const Outcome run = RunLoader();
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, "") << "nothing is printed on success";
  EXPECT_EQ(run.err, "");

  auto record = AwaitRecord(recordFile);
  ASSERT_EQ(record["pid"].size(), 1u) << "check program did not run";
  EXPECT_EQ(LogRecords(LogFile()), (std::vector<std::string>{"[INFO][-1]> Started Orvane Loader",
                                                             "[INFO][-1]> Loaded Orvane Check : [" +
                                                                 record["pid"][0] + "]"}));

  // What the check program was given.
  EXPECT_EQ(record["argc"], std::vector<std::string>{"1"});
  EXPECT_EQ(record["argv[0]"], std::vector<std::string>{""});
  EXPECT_EQ(record["env"], Env()) << "the loader's environment, in order";
  EXPECT_EQ(record["cwd"], std::vector<std::string>{fs::current_path().string()});
  EXPECT_EQ(record["umask"], std::vector<std::string>{"000"});
  EXPECT_EQ(record["sighup"], std::vector<std::string>{"ignored"});
  EXPECT_NE(record["sid"][0], std::to_string(getsid(0))) << "a session of its own";
  std::map<std::string, std::string> fds;
  std::istringstream lines(ReadFile(recordFile));
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("fd "))
      fds[line.substr(3, line.find('=') - 3)] = line.substr(line.find('=') + 1);
  EXPECT_EQ(fds, (std::map<std::string, std::string>{
                     {"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}}))
      << "no descriptor of the loader's own reaches the check program";
}

TEST_F(LoaderTest, FailuresBeforeTheLogAreReportedOnStandardOutput) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& home)> prepare;
    std::vector<std::string> env;  // empty: the usual environment
    std::function<std::string(const fs::path&)> expected;
  };
  const std::string config = (home / "config" / "teskov.xml").string();
  const std::vector<Case> cases = {
      {"no home",
       [](const fs::path&) {},
       {"PATH=/bin", "TESKOV_ROOT", "teskov_root=/x"},
       [](const fs::path&) {
         return std::string("main.cpp:") +
                "$LINE main] Code: 2, Message: Not found HOME "
                "Directory, Error: Not found HOME Directory\n";
       }},
      {"no configuration",
       [](const fs::path&) {},
       {},
       [&](const fs::path&) {
         return "teskerror.cpp:$LINE tesk::TeskError::PrintWithCaller] Code: 1001, Message: "
                "teskconfig: Configuration File Open Error, Error: open " +
                config + ": no such file or directory\nopen " + config +
                ": no such file or directory\n";
       }},
      {"empty configuration",
       [](const fs::path& h) {
         fs::create_directories(h / "config");
         WriteFile(h / "config/teskov.xml", "");
       },
       {},
       [](const fs::path&) {
         return std::string(
             "teskerror.cpp:$LINE tesk::TeskError::PrintWithCaller] Code: 1000, "
             "Message: teskconfig: Not Found The Config File , Error: "
             "%!s(<nil>)\n<nil>\n");
       }},
      {"configuration is a directory",
       [](const fs::path& h) { fs::create_directories(h / "config/teskov.xml"); },
       {},
       [&](const fs::path&) {
         return "teskerror.cpp:$LINE tesk::TeskError::PrintWithCaller] Code: 1000, Message: "
                "teskconfig: Not Found The Config File , Error: read " +
                config + ": is a directory\nread " + config + ": is a directory\n";
       }},
      {"configuration is a FIFO (nothing may block the start)",
       [](const fs::path& h) {
         fs::create_directories(h / "config");
         ASSERT_EQ(::mkfifo((h / "config/teskov.xml").c_str(), 0600), 0);
       },
       {},
       [&](const fs::path&) {
         return "teskerror.cpp:$LINE tesk::TeskError::PrintWithCaller] Code: 1001, Message: "
                "teskconfig: Configuration File Open Error, Error: open " +
                config + ": not a regular file\nopen " + config + ": not a regular file\n";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home / "config");
    c.prepare(home);
    const Outcome run = RunWithEnv(LOADER, c.env.empty() ? Env() : c.env);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "");
    // The stamp's line number is the report's own; compare around it.
    ASSERT_TRUE(run.out.starts_with("[")) << run.out;
    const std::string expected = c.expected(home);
    const auto dollar = expected.find("$LINE");
    const auto colon = run.out.find(':');
    const auto blank = run.out.find(' ', colon);
    ASSERT_NE(blank, std::string::npos) << run.out;
    EXPECT_EQ(run.out.substr(1, colon), expected.substr(0, dollar)) << run.out;
    EXPECT_GT(std::stoi(run.out.substr(colon + 1, blank - colon - 1)), 0) << run.out;
    EXPECT_EQ(run.out.substr(blank), expected.substr(dollar + 5)) << run.out;
    EXPECT_FALSE(fs::exists(home / "log")) << "nothing is logged before the configuration";
    EXPECT_FALSE(fs::exists(recordFile));
  }
}

TEST_F(LoaderTest, RefusesToStartWhileTheServiceRuns) {
  WriteConfig("INFO");
  InstallCheckProgram(home);
  const testsupport::Sleeper service({.copyAt = home / "orvane" / "service"});
  WriteFile(home / "orvane.pid", service.id());

  const Outcome run = RunLoader();
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, "Orvane Already Running. Terminating...\n");
  EXPECT_FALSE(fs::exists(home / "log"));
  EXPECT_FALSE(fs::exists(recordFile));
}

// A help or version request starts nothing, whatever the installation holds.
// (Every other command line is refused: loader_check_e2e_test.)
TEST_F(LoaderTest, HelpAndVersionRequestsStartNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;  // of standard output
  } cases[] = {
      {{"--help"}, "Usage: loader [-h | --help | --version | -t | --check]"},
      {{"-h"}, "Usage: loader [-h | --help | --version | -t | --check]"},
      {{"-help"}, "Usage: loader [-h | --help | --version | -t | --check]"},
      {{"--version"}, "loader (teskov) " TESKOV_VERSION},
      {{"-version"}, "loader (teskov) " TESKOV_VERSION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    FreshInstallation();
    std::vector<std::string> argv = {LOADER};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Outcome run = RunProgram({.argv = argv, .env = Env()});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')), c.firstLine);
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(fs::exists(LogFile())) << "no log was opened";
    EXPECT_FALSE(
        testsupport::WaitFor([&] { return fs::exists(recordFile); }, std::chrono::seconds(1)))
        << "the check program was started";
  }
}

// Under a service manager (here: the error stream is the stream that
// JOURNAL_STREAM names) a failed start leaves its reason as one line at the
// journal's error priority, whatever the log keeps; standard output is as
// elsewhere. From a terminal the error stream stays empty.
TEST_F(LoaderTest, FailedStartUnderTheJournalSaysWhyAtErrorPriority) {
  const std::string program = (home / "bin" / "orvaneCheck").string();
  const std::string asJournal =
      "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) && export JOURNAL_STREAM && exec \"$0\"";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string errorLine;
  };
  const Case cases[] = {
      {"missing check program", [&] { WriteConfig("FATAL"); },
       "<3>loader: start failed: fork/exec " + program + ": no such file or directory\n"},
      {"no configuration", [] {},
       "<3>loader: start failed: teskconfig: Configuration File Open Error: open " +
           (home / "config" / "teskov.xml").string() + ": no such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    fs::create_directories(home);
    c.prepare();
    const Outcome terminal = RunLoader();
    c.prepare();
    const Outcome journal =
        RunProgram({.argv = {"/bin/sh", "-c", asJournal, LOADER}, .env = Env()});
    EXPECT_EQ(terminal.exitStatus, 1);
    EXPECT_EQ(journal.exitStatus, 1);
    EXPECT_EQ(terminal.err, "");
    EXPECT_EQ(journal.err, c.errorLine);
    EXPECT_EQ(journal.out, terminal.out) << "standard output is the same under the manager";
  }
}

// The operator's command returns only once the detached process has logged
// the outcome, with a status that tells it: the log is read the moment the
// loader's own process has ended, while the detached one may still run.
TEST_F(LoaderTest, ExitStatusTellsTheLaunchAndTheLogAlreadySaysWhy) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    int status;
    std::string lastRecord;  // "<pid>" stands for the check program's process id
  };
  const std::string program = (home / "bin" / "orvaneCheck").string();
  const Case cases[] = {
      {"launched", [&] { InstallCheckProgram(home); }, 0,
       "[INFO][-1]> Loaded Orvane Check : [<pid>]"},
      {"missing check program", [] {}, 1,
       "[ERROR][-1]> Orvane : fork/exec " + program + ": no such file or directory"},
      {"check program not executable",
       [&] {
         InstallCheckProgram(home);
         fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
       },
       1, "[ERROR][-1]> Orvane : fork/exec " + program + ": permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* entry : {"bin", "log", "record"}) fs::remove_all(home / entry);
    WriteConfig("INFO");
    c.prepare();
    std::vector<std::string> env = Env();
    env.push_back("RECORD_SLEEP=30");  // the check program stays until it is killed below

    const pid_t loader = fork();
    ASSERT_GE(loader, 0);
    if (loader == 0) {
      const int null = open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
      close_range(3, ~0U, 0);
      std::vector<char*> envp;
      for (std::string& entry : env) envp.push_back(entry.data());
      envp.push_back(nullptr);
      char* const argv[] = {const_cast<char*>(LOADER), nullptr};
      execve(LOADER, argv, envp.data());
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(loader, &status, 0), loader);
    const std::vector<std::string> records = LogRecords(LogFile());  // read at once

    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    ASSERT_EQ(records.size(), 2u) << "both records are in the log when the command returns";
    EXPECT_EQ(records[0], "[INFO][-1]> Started Orvane Loader");
    std::string expected = c.lastRecord;
    if (const auto at = expected.find("<pid>"); at != std::string::npos) {
      const auto open = records[1].rfind('['), close = records[1].rfind(']');
      ASSERT_NE(open, std::string::npos);
      const std::string pid = records[1].substr(open + 1, close - open - 1);
      expected.replace(at, 5, pid);
      std::error_code ec;
      EXPECT_EQ(fs::read_symlink("/proc/" + pid + "/exe", ec), fs::path(program))
          << "the check program runs when the command returns";
      kill(std::stoi(pid), SIGKILL);
    }
    EXPECT_EQ(records[1], expected);
  }
}

// A detached process that dies between its record and its report (killed at
// the report's send) leaves the operator's process without an outcome: that is
// a failure, and the operator is told so.
TEST_F(LoaderTest, DetachedProcessThatDiesBeforeItsReportFailsTheStart) {
  WriteConfig("INFO");
  InstallCheckProgram(home);
  const Outcome run = RunShaped(Env(), [] {
    if (!testsupport::KillProcessAtSyscall(__NR_sendto)) _exit(99);
  });
  ASSERT_NE(run.exitStatus, 99) << "cannot install the system-call filter";
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out,
            "loader: no start outcome from the detached process: it ended without reporting one\n");
  auto record = AwaitRecord(recordFile);
  ASSERT_EQ(record["pid"].size(), 1u) << "the check program was launched all the same";
  EXPECT_EQ(LogRecords(LogFile()).back(),
            "[INFO][-1]> Loaded Orvane Check : [" + record["pid"][0] + "]");
}

TEST_F(LoaderTest, RotationAfterTheLaunchKeepsTheOperatorsMask) {
  // Rotation at 1 MB, and today's file a few bytes short of it: the start
  // record crosses the threshold, so the detached loader rotates and creates a
  // fresh file for its last record, after the check program has started.
  fs::create_directories(home / "config");
  WriteFile(home / "config" / "teskov.xml",
            "<TESKOV><LOG><PATH>log</PATH><DISKLIMIT>0</DISKLIMIT><LEVEL>INFO</LEVEL>"
            "<OUTPUT>FILE</OUTPUT><ROTATE size=\"1\" num=\"10\" yesno=\"YES\"/></LOG></TESKOV>\n");
  InstallCheckProgram(home);
  fs::create_directories(LogFile().parent_path());
  WriteFile(LogFile(), std::string(1048576 - 16, 'x') + "\n");

  const mode_t testMask = umask(022);
  const Outcome run = RunLoader();
  umask(testMask);
  EXPECT_EQ(run.exitStatus, 0);

  auto record = AwaitRecord(recordFile);
  ASSERT_EQ(record["pid"].size(), 1u) << "check program did not run";
  EXPECT_EQ(record["umask"], std::vector<std::string>{"000"}) << "the check program gets mask 0";
  EXPECT_EQ(LogRecords(LogFile().string() + ".01").back(), "[INFO][-1]> Started Orvane Loader");
  EXPECT_EQ(LogRecords(LogFile()), std::vector<std::string>{"[INFO][-1]> Loaded Orvane Check : [" +
                                                            record["pid"][0] + "]"});
  struct stat created {};
  ASSERT_EQ(stat(LogFile().c_str(), &created), 0);
  EXPECT_EQ(created.st_mode & 07777, 0644u) << "the operator's mask 022 applies to the new file";
}

TEST_F(LoaderTest, ClosedOutputNeitherEndsTheLoaderNorReachesTheCheckProgram) {
  // Standard output and error on a pipe whose reader has gone, SIGPIPE at its
  // default, the interrupt and quit signals ignored as a shell starts a
  // background job, and the interrupt and termination signals blocked as a
  // supervisor may leave them.
  const auto closedOutput = [] {
    if (!testsupport::LoseOutput()) _exit(99);
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
  };
  struct Case {
    const char* name;
    std::function<void()> prepare;
    int status;
    bool launches;
  };
  const Case cases[] = {
      {"log cannot be opened: the report fails, the start goes on",
       [&] {
         WriteConfig("INFO");
         InstallCheckProgram(home);
         fs::create_directories(LogFile());
       },
       0, true},
      {"no configuration: the report fails", [] {}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* entry : {"config", "bin", "log", "record"}) fs::remove_all(home / entry);
    c.prepare();
    const testsupport::Outcome run = RunShaped(Env(), closedOutput);
    ASSERT_TRUE(run.ended);
    EXPECT_TRUE(run.exited) << "ended by signal " << run.termSignal;
    EXPECT_EQ(run.exitStatus, c.status);
    if (!c.launches) {
      EXPECT_FALSE(fs::exists(recordFile));
      continue;
    }
    auto record = AwaitRecord(recordFile);
    ASSERT_EQ(record["pid"].size(), 1u) << "check program did not run";
    EXPECT_EQ(record["ignored"], std::vector<std::string>{"1"})
        << "every signal but SIGHUP starts at its default in the check program";
    EXPECT_EQ(record["blocked"], std::vector<std::string>{""})
        << "no signal starts blocked: the interrupt that stops the check program arrives";
  }
}

TEST_F(LoaderTest, CheckProgramGetsOnlyTheNonEmptyEnvironmentEntries) {
  WriteConfig("INFO");
  InstallCheckProgram(home);
  std::vector<std::string> env = Env();
  env.insert(env.begin(), "");
  env.insert(env.begin() + 2, "");
  env.push_back("");
  EXPECT_EQ(RunWithEnv(LOADER, env).exitStatus, 0);
  EXPECT_EQ(AwaitRecord(recordFile)["env"], Env()) << "non-empty entries, in order";
}

TEST_F(LoaderTest, MissingNullDeviceIsNamedInTheLaunchError) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hide /dev/null in a private mount namespace";
  WriteConfig("INFO");
  InstallCheckProgram(home);
  // A step that fails ends the child with 100, 130 or 160 plus its errno
  // (below 30 for every error these calls give).
  const testsupport::Outcome run = RunShaped(Env(), [] {
    if (unshare(CLONE_NEWNS) != 0) _exit(100 + errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(130 + errno);
    if (mount("tmpfs", "/dev", "tmpfs", 0, "size=1m") != 0) _exit(160 + errno);
  });
  if (run.exitStatus >= 160) {
    GTEST_SKIP() << "cannot hide /dev behind a tmpfs: " << std::strerror(run.exitStatus - 160);
  } else if (run.exitStatus >= 130) {
    GTEST_SKIP() << testsupport::PrivateMountsFailure(run.exitStatus - 130);
  } else if (run.exitStatus >= 100) {
    GTEST_SKIP() << "cannot make a mount namespace: " << std::strerror(run.exitStatus - 100);
  }
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(LogRecords(LogFile()),
            (std::vector<std::string>{
                "[INFO][-1]> Started Orvane Loader",
                "[ERROR][-1]> Orvane : fork/exec " + home.string() +
                    "/bin/orvaneCheck: cannot open /dev/null for the standard descriptors: no "
                    "such file or directory"}));
  EXPECT_FALSE(fs::exists(recordFile));
}

TEST_F(LoaderTest, LevelFilterDecidesWhichRecordsAreWritten) {
  struct Case {
    const char* level;
    bool installCheck;
    std::vector<std::string> records;
  } cases[] = {
      {"WARN", true, {}},
      {"FATAL", false, {}},
      {"info", true, {"[INFO][-1]> Started Orvane Loader", "[INFO][-1]> Loaded Orvane Check"}},
      {"WARN", false, {"[ERROR][-1]> Orvane : fork/exec"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.level) + (c.installCheck ? " with" : " without") + " check program");
    fs::remove_all(home);
    fs::create_directories(home);
    WriteConfig(c.level);
    if (c.installCheck) InstallCheckProgram(home);
    EXPECT_EQ(RunLoader().exitStatus, c.installCheck ? 0 : 1);
    if (c.installCheck) AwaitRecord(recordFile);
    const auto records = LogRecords(LogFile());
    ASSERT_EQ(records.size(), c.records.size());
    for (size_t i = 0; i < records.size(); ++i) EXPECT_TRUE(records[i].starts_with(c.records[i]));
  }
}

TEST_F(LoaderTest, HomeDirElementRedirectsTheCheckProgramLookup) {
  const fs::path other = home / "other";
  WriteConfig("INFO", "  <HomeDir>" + other.string() + "</HomeDir>\n");
  InstallCheckProgram(other);
  EXPECT_EQ(RunLoader().exitStatus, 0);
  EXPECT_EQ(AwaitRecord(recordFile)["argc"], std::vector<std::string>{"1"});
  EXPECT_TRUE(fs::exists(LogFile())) << "the log stays under TESKOV_ROOT";
}

// The loader starts the check program with its own rights, root's under the
// service manager: neither the configuration (which names the home) nor the
// program may be one that another account could change or move. A refused
// configuration is reported as a configuration that cannot be opened; a
// refused program is a launch failure, its cause in the log. Either way
// nothing starts and the status is 1.
TEST_F(LoaderTest, RefusesWhatAnotherAccountCouldChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files of the home another owner";
  constexpr uid_t kOther = testsupport::kUnprivilegedUid;
  const fs::path other = home / "other";
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* refused;  // below the home; empty: the start goes ahead
    const char* why;
    bool program;  // the program is refused (in the log), else the configuration (on stdout)
  };
  const auto owner = [](const fs::path& p, uid_t uid) { ASSERT_EQ(::chown(p.c_str(), uid, 0), 0); };
  const auto mode = [](const fs::path& p, mode_t m) { ASSERT_EQ(::chmod(p.c_str(), m), 0); };
  // "@" in a reason stands for the path refused.
  const std::string account = testsupport::AccountFileText(kOther);
  const std::string runAs =
      account.starts_with("uid ") ? std::to_string(kOther) : account.substr(0, account.find(" ("));
  const std::string byOther = " is owned by " + account +
                              "; only root may be able to change it: run the service as " + runAs +
                              " (teskov(7)) or chown root @";
  const Case cases[] = {
      {"program owned by another account", [&] { owner(home / "bin/orvaneCheck", kOther); },
       "bin/orvaneCheck", byOther.c_str(), true},
      {"program writable by all", [&] { mode(home / "bin/orvaneCheck", 0777); }, "bin/orvaneCheck",
       " is writable by all (mode 0777); only root may be able to change it: chmod go-w @", true},
      {"program writable by its group", [&] { mode(home / "bin/orvaneCheck", 0775); },
       "bin/orvaneCheck",
       " is writable by its group (mode 0775); only root may be able to change it: chmod g-w @",
       true},
      {"bin writable by all", [&] { mode(home / "bin", 0777); }, "bin",
       " is writable by all (mode 0777); only root may be able to change it: chmod go-w @", true},
      {"bin owned by another account", [&] { owner(home / "bin", kOther); }, "bin", byOther.c_str(),
       true},
      {"home owned by another account", [&] { owner(home, kOther); }, "", byOther.c_str(), false},
      {"configuration owned by another account", [&] { owner(home / "config/teskov.xml", kOther); },
       "config/teskov.xml", byOther.c_str(), false},
      {"configuration writable by all", [&] { mode(home / "config/teskov.xml", 0666); },
       "config/teskov.xml",
       " is writable by all (mode 0666); only root may be able to change it: chmod go-w @", false},
      {"configuration's directory writable by all", [&] { mode(home / "config", 0777); }, "config",
       " is writable by all (mode 0777); only root may be able to change it: chmod go-w @", false},
      {"HomeDir naming another account's tree",
       [&] {
         WriteConfig("INFO", "  <HomeDir>" + other.string() + "</HomeDir>\n");
         InstallCheckProgram(other);
         owner(other, kOther);
       },
       "other", byOther.c_str(), true},
      // What must still start: a sticky bin/ that only root owns, and a "#!"
      // script (the home itself lies under the sticky, root-owned /tmp).
      {"sticky bin of root", [&] { mode(home / "bin", 01777); }, "", "", true},
      {"check program is a script",
       [&] {
         WriteFile(home / "bin/orvaneCheck",
                   std::string("#!/bin/sh\nexec '") + CHECK_RECORDER + "' \"$@\"\n");
       },
       "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    fs::create_directories(home / "log");
    mode(home, 0755);
    WriteConfig("INFO");
    InstallCheckProgram(home);
    c.change();
    const Outcome run = RunLoader();
    const std::string refused = c.refused[0] == '\0' && c.why[0] == '\0'
                                    ? ""
                                    : (c.refused[0] == '\0' ? home : home / c.refused).string();
    if (refused.empty()) {
      EXPECT_EQ(run.exitStatus, 0) << run.out;
      EXPECT_EQ(AwaitRecord(recordFile)["argc"], std::vector<std::string>{"1"});
      continue;
    }
    EXPECT_EQ(run.exitStatus, 1);
    std::string why = c.why;
    why.replace(why.find('@'), 1, refused);
    if (c.program) {
      EXPECT_EQ(run.out, "");
      const fs::path program =
          (std::string(c.name).starts_with("HomeDir") ? other : home) / "bin/orvaneCheck";
      EXPECT_EQ(LogRecords(LogFile()).back(),
                "[ERROR][-1]> Orvane : fork/exec " + program.string() + ": " + refused + why);
    } else {
      const std::string cause =
          "open " + (home / "config/teskov.xml").string() + ": " + refused + why;
      EXPECT_NE(run.out.find("Code: 1001, Message: teskconfig: Configuration File Open Error, "
                             "Error: " +
                             cause + "\n" + cause + "\n"),
                std::string::npos)
          << run.out;
      EXPECT_FALSE(fs::exists(LogFile()));
    }
    EXPECT_FALSE(fs::exists(recordFile)) << "nothing was started";
  }
}

TEST_F(LoaderTest, LogThatCannotBeOpenedIsReportedOnceAndTheStartGoesOn) {
  WriteConfig("INFO");
  InstallCheckProgram(home);
  fs::create_directories(LogFile());  // a directory where the log file should be
  ExpectLogRefusedAndStartDone(RunLoader(), "is a directory");
}

// A stripped loader knows no source position; its report still reaches the
// operator, with the unknown position stamped "???:0".
TEST_F(LoaderTest, StrippedLoaderStillReportsTheMissingHome) {
  const fs::path stripped = home / "loader-stripped";
  ASSERT_EQ(testsupport::StripTo(LOADER, stripped.string()), "");
  const Outcome plain = RunWithEnv(LOADER, {"PATH=/bin"});
  const Outcome run = RunWithEnv(stripped.string(), {"PATH=/bin"});
  EXPECT_EQ(run.out,
            "[???:0 ] Code: 2, Message: Not found HOME Directory, Error: Not found HOME "
            "Directory\n");
  EXPECT_EQ(run.exitStatus, plain.exitStatus);
}

// Another account can write into the log directory: a link or a FIFO planted
// under the day's log name is refused like any log file that cannot be opened.
// The link's target is neither written nor created, nothing blocks, the report
// reaches the operator and the check program still starts.
TEST_F(LoaderTest, PlantedLinkOrFifoAsTheLogIsRefusedAndTheStartGoesOn) {
  struct Case {
    const char* name;
    bool targetExists;
    const char* cause;
  } cases[] = {
      {"link to an existing file", true, "too many levels of symbolic links"},
      {"dangling link", false, "too many levels of symbolic links"},
      {"FIFO", false, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshInstallation();
    const fs::path target = home / "elsewhere" / "secret";
    fs::create_directories(target.parent_path());
    if (c.targetExists) WriteFile(target, "not the log's\n");
    if (std::string(c.name) == "FIFO") {
      ASSERT_EQ(mkfifo(LogFile().c_str(), 0666), 0);
    } else {
      fs::create_symlink(target, LogFile());
    }

    ExpectLogRefusedAndStartDone(RunLoader(), c.cause);
    EXPECT_EQ(fs::exists(target), c.targetExists);
    if (c.targetExists) {
      EXPECT_EQ(ReadFile(target), "not the log's\n");
    }
    EXPECT_TRUE(fs::is_symlink(LogFile()) || fs::is_fifo(LogFile())) << "left as planted";
  }
}

// Another account that can merely read the log directory holds every lock it
// can take on it and on each file in it, the day's file included, while a
// rotation is due. The loader neither waits for those locks nor loses its
// records: they go into the day's file unrotated. A start takes
// milliseconds; the limit on the operator's process is a hang guard well
// below what waiting on the rotation lock would take.
TEST_F(LoaderTest, LocksHeldByAnotherAccountNeitherStallTheStartNorLoseRecords) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hold the locks as another account";
  fs::create_directories(home / "config");
  WriteFile(home / "config" / "teskov.xml",
            "<TESKOV><LOG><PATH>log</PATH><DISKLIMIT>0</DISKLIMIT><LEVEL>INFO</LEVEL>"
            "<OUTPUT>FILE</OUTPUT><ROTATE size=\"1\" num=\"10\" yesno=\"YES\"/></LOG></TESKOV>\n");
  InstallCheckProgram(home);
  fs::permissions(home, fs::perms(0755));
  fs::create_directories(LogFile().parent_path());
  WriteFile(LogFile(), std::string(1048575, 'x') + "\n");  // at the threshold
  const testsupport::ForeignLocker locker((home / "log").string());
  if (!locker.unavailable().empty()) GTEST_SKIP() << locker.unavailable();
  ASSERT_TRUE(testsupport::FlockHeldByOther((home / "log").string()));
  ASSERT_TRUE(testsupport::FlockHeldByOther(LogFile().string()));

  testsupport::Subprocess loader(
      {.argv = {LOADER}, .env = Env(), .beforeExec = [] { ::close_range(3, ~0U, 0); }});
  ASSERT_TRUE(loader.Wait(std::chrono::seconds(10))) << "the start waited on another's lock";
  EXPECT_EQ(loader.exitStatus, 0);
  EXPECT_EQ(loader.out, "");

  auto record = AwaitRecord(recordFile);
  ASSERT_EQ(record["pid"].size(), 1u) << "check program did not run";
  const auto records = LogRecords(LogFile());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1], "[INFO][-1]> Started Orvane Loader");
  EXPECT_EQ(records[2], "[INFO][-1]> Loaded Orvane Check : [" + record["pid"][0] + "]");
  EXPECT_TRUE(testsupport::FlockHeldByOther((home / "log").string())) << "the locker let go";
}

// Another account that can write the log directory gives a file the day's
// log name as a second hard link: its own file, or (where the system does
// not protect hard links) one only root may read. The loader refuses it as it
// refuses a symbolic link, leaves the file as it was, and starts the check
// program.
TEST_F(LoaderTest, HardLinkPlantedByAnotherAccountIsRefusedAndTheStartGoesOn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant the link as another account";
  struct Case {
    const char* name;
    bool rootsFile;
  } cases[] = {{"the account's own file", false}, {"a file only root may read", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshInstallation();
    fs::permissions(home, fs::perms(0755));
    ASSERT_EQ(::chown((home / "log").c_str(), testsupport::kUnprivilegedUid,
                      testsupport::kUnprivilegedGid),
              0);
    if (const std::string why = testsupport::WhyUnreachable((home / "log").string(), W_OK);
        !why.empty())
      GTEST_SKIP() << why;
    const fs::path target = c.rootsFile ? home / "secret" : home / "log" / "mine";
    if (c.rootsFile) {
      WriteFile(target, "root's own\n");
      ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    }
    const bool protectedLinks = ReadFile("/proc/sys/fs/protected_hardlinks") != "0\n";
    const std::string planted = testsupport::RunInChild([&]() -> std::string {
      if (!testsupport::GiveUpRoot()) return "cannot give up root";
      if (!c.rootsFile && !WriteFile(target, "nobody's own\n")) return "cannot write its file";
      // Where hard links are protected the kernel refuses this account a link
      // to root's file; root makes it in its stead, as the account could on
      // a system without that protection.
      if (c.rootsFile && protectedLinks) return "";
      return ::link(target.c_str(), LogFile().c_str()) == 0 ? "" : std::strerror(errno);
    });
    ASSERT_EQ(planted, "");
    if (c.rootsFile && protectedLinks) {
      ASSERT_EQ(::link(target.c_str(), LogFile().c_str()), 0);
    }
    const std::string before = ReadFile(target);

    ExpectLogRefusedAndStartDone(RunLoader(), "hard link count 2, not 1");
    EXPECT_EQ(ReadFile(target), before);
  }
}

// Another account's file under the day's log name. In a directory that every
// account may write (sticky, as /tmp) it is a stranger's, and is refused like
// a link: left as it was, reported, and the start goes on. In a log directory
// that the installation's own account owns, that account's file is shared:
// the records go into it.
TEST_F(LoaderTest, AnotherAccountsDayFileIsWrittenOnlyWhenItOwnsTheLogDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant the file as another account";
  struct Case {
    const char* name;
    bool accountOwnsDirectory;
  } cases[] = {{"a stranger's file in a sticky shared directory", false},
               {"the log directory owner's file", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshInstallation();
    fs::permissions(home, fs::perms(0755));
    if (c.accountOwnsDirectory) {
      ASSERT_EQ(::chown((home / "log").c_str(), testsupport::kUnprivilegedUid,
                        testsupport::kUnprivilegedGid),
                0);
    } else {
      fs::permissions(home / "log", fs::perms(01777));
    }
    const std::string planted = testsupport::RunInChild([&]() -> std::string {
      if (!testsupport::GiveUpRoot()) return "cannot give up root";
      if (!WriteFile(LogFile(), "its own\n")) return "cannot write its file";
      return ::chmod(LogFile().c_str(), 0666) == 0 ? "" : std::strerror(errno);
    });
    ASSERT_EQ(planted, "");

    const Outcome run = RunLoader();
    if (c.accountOwnsDirectory) {
      EXPECT_EQ(run.exitStatus, 0);
      EXPECT_EQ(run.out, "");
      auto record = AwaitRecord(recordFile);
      ASSERT_EQ(record["pid"].size(), 1u) << "check program did not run";
      const auto records = LogRecords(LogFile());
      ASSERT_EQ(records.size(), 3u);
      EXPECT_EQ(records[0], "its own");
      EXPECT_EQ(records[2], "[INFO][-1]> Loaded Orvane Check : [" + record["pid"][0] + "]");
    } else {
      // The loader names the account as the local account file does.
      ExpectLogRefusedAndStartDone(
          run, "owned by " + testsupport::AccountFileText(testsupport::kUnprivilegedUid) +
                   ", neither root, this program's user nor the log "
                   "directory's owner");
      EXPECT_EQ(ReadFile(LogFile()), "its own\n");
    }
  }
}

// A file-size limit below the day's file's size refuses every write. The
// loader loses those lines as it loses any failed write, and is not ended by
// SIGXFSZ; the check program still starts with only SIGHUP ignored.
TEST_F(LoaderTest, WritesRefusedForSizeAreLostLinesNotTheEnd) {
  WriteConfig("INFO");
  InstallCheckProgram(home);
  fs::create_directories(LogFile().parent_path());
  const std::string day = std::string(4999, 'x') + "\n";
  WriteFile(LogFile(), day);
  const testsupport::Outcome run = RunShaped(Env(), [] {
    const rlimit fourBlocks{4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &fourBlocks) != 0) _exit(99);
  });
  ASSERT_NE(run.exitStatus, 99) << "cannot set the file-size limit";
  EXPECT_TRUE(run.exited) << "ended by signal " << run.termSignal;
  EXPECT_EQ(run.exitStatus, 0);
  auto record = AwaitRecord(recordFile);
  ASSERT_EQ(record["pid"].size(), 1u) << "check program did not run";
  EXPECT_EQ(record["ignored"], std::vector<std::string>{"1"})
      << "every signal but SIGHUP starts at its default in the check program";
  EXPECT_EQ(ReadFile(LogFile()), day);
}

// A configuration may name a log PATH of 63 MiB. Under an address-space limit
// that leaves room for loading the configuration and little more, the
// logger's creation either runs out of memory for its copies of that name,
// reported as a log that cannot be opened, or gets as far as the directory,
// which no system call takes ("file name too long"); which one depends on
// how much the rest of the start has used. Either way the loader reports it
// once, naming the path cut short, and starts the check program, instead of
// ending by an uncaught exception. (The logger's unit test covers running
// out of memory through its memory hook.)
TEST_F(LoaderTest, LogPathTooBigForTheMemoryIsReportedNotAnAbort) {
#ifdef TESK_SANITIZED
  GTEST_SKIP() << "an address-space limit ends a sanitizer build at its start; the logger's "
                  "unit test covers this case through its memory hook";
#endif
  const std::string path = home.string() + "/" + std::string(63 << 20, 'p');
  fs::create_directories(home / "config");
  WriteFile(home / "config" / "teskov.xml",
            "<TESKOV><LOG><PATH>" + path +
                "</PATH><DISKLIMIT>0</DISKLIMIT><LEVEL>INFO</LEVEL><OUTPUT>FILE</OUTPUT>"
                "<ROTATE size=\"30\" num=\"10\" yesno=\"YES\"/></LOG></TESKOV>\n");
  InstallCheckProgram(home);
  const testsupport::Outcome run = RunShaped(Env(), [] {
    const rlimit addressSpace{300 << 20, 300 << 20};
    if (setrlimit(RLIMIT_AS, &addressSpace) != 0) _exit(99);
  });
  ASSERT_NE(run.exitStatus, 99) << "cannot set the address-space limit";
  EXPECT_TRUE(run.exited) << "ended by signal " << run.termSignal;
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out.substr(0, 600);
  const std::string shown = path.substr(0, 256) + "... (" + std::to_string(path.size()) + " bytes)";
  const bool outOfMemory = run.out.find("Code: 4, Message: File Open Error, Error: open " + shown +
                                        ": cannot allocate memory\n") != std::string::npos;
  const bool tooLong = run.out.find("Code: 5, Message: File Open Error, Error: mkdir " + shown +
                                    ": file name too long\n") != std::string::npos;
  EXPECT_TRUE(outOfMemory || tooLong) << run.out.substr(0, 600);
  EXPECT_EQ(AwaitRecord(recordFile)["argc"], std::vector<std::string>{"1"});
}

}  // namespace
