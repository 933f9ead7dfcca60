// End-to-end tests of the built loader's command line, of `loader --check`,
// and of what the check program and the operator see under a service manager
// (a fake journal stream: JOURNAL_STREAM naming the loader's error stream).
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/account.h"
#include "testsupport/child.h"
#include "testsupport/files.h"
#include "testsupport/program.h"
#include "testsupport/sleeper.h"
#include "testsupport/subprocess.h"
#include "testsupport/tempdir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::LogRecords;
using testsupport::Outcome;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::Today;
using testsupport::WriteFile;

constexpr const char* kUsage = "Usage: loader [-h | --help | --version | -t | --check]\n";
constexpr const char* kWouldStart = "loader: check: a start would go ahead\n";
constexpr const char* kWouldFail = "loader: check: a start would fail\n";
constexpr const char* kNoLogWarning = "loader: check: warning: a start would go on without a log\n";

// Runs `argv` in a shell that first makes JOURNAL_STREAM name its error
// stream, as a service manager's journal connection does.
std::vector<std::string> UnderJournal(std::vector<std::string> argv) {
  argv.insert(argv.begin(),
              {"/bin/sh", "-c",
               "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) && export JOURNAL_STREAM && "
               "exec \"$@\"",
               "sh"});
  return argv;
}

// Every entry below `top` with its type, mode, size and change time: what a
// run that creates or writes anything would alter.
std::vector<std::string> Tree(const fs::path& top) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    std::ostringstream line;
    line << fs::relative(entry.path(), top).string() << " " << std::oct << st.st_mode << std::dec
         << " " << st.st_size << " " << st.st_ctim.tv_sec << "." << st.st_ctim.tv_nsec;
    entries.push_back(line.str());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// `out` with the stamp of every caller-stamped report ("[file:line func] ")
// cut to "[] ": its line number is the report's own.
std::string WithoutStamps(const std::string& out) {
  std::string cut;
  for (const std::string& line : testsupport::SplitLines(out)) {
    const auto close = line.find("] Code: ");
    cut += (line.starts_with("[") && close != std::string::npos ? "[" + line.substr(close) : line) +
           "\n";
  }
  return cut;
}

class LoaderCheckTest : public ::testing::Test {
 protected:
  // A home that a start accepts: the configuration (log directory `logPath`)
  // and the check program, owned by this account, writable by nobody else.
  void Install(const std::string& logPath = "log", const std::string& document = "") {
    fs::remove_all(home);
    // Reachable by every account, for the test that runs the check as another.
    fs::permissions(home.parent_path(), fs::perms(0755));
    for (const char* dir : {"config", "bin"}) {
      fs::create_directories(home / dir);
      fs::permissions(home / dir, fs::perms(0755));
    }
    fs::permissions(home, fs::perms(0755));
    WriteFile(config(),
              !document.empty()
                  ? document
                  : "<TESKOV><LOG><PATH>" + logPath +
                        "</PATH><LEVEL>INFO</LEVEL><OUTPUT>FILE</OUTPUT></LOG></TESKOV>\n");
    fs::permissions(config(), fs::perms(0644));
    fs::copy_file(CHECK_RECORDER, program());
    fs::permissions(program(), fs::perms(0755));
  }
  fs::path config() const { return home / "config" / "teskov.xml"; }
  fs::path program() const { return home / "bin" / "orvaneCheck"; }
  std::vector<std::string> Env() const {
    return {"PATH=/usr/bin:/bin", "TESKOV_ROOT=" + home.string(),
            "RECORD_FILE=" + recordFile.string()};
  }
  Outcome Run(
      std::vector<std::string> argv, std::vector<std::string> env = {},
      std::function<void()> shape = [] { ::close_range(3, ~0U, 0); }) {
    return RunProgram({.argv = std::move(argv),
                       .env = env.empty() ? Env() : std::move(env),
                       .beforeExec = std::move(shape)});
  }
  // Waits up to ten seconds for the check program's record.
  std::map<std::string, std::vector<std::string>> AwaitRecord() const {
    (void)testsupport::WaitFor([&] { return fs::exists(recordFile); },
                               std::chrono::seconds(10));  // the caller judges what is there
    std::map<std::string, std::vector<std::string>> record;
    for (const std::string& line : testsupport::SplitLines(ReadFile(recordFile))) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) record[line.substr(0, eq)].push_back(line.substr(eq + 1));
    }
    return record;
  }
  // The tail of a refusal for `path`, which all may write: who alone should
  // be able to change it (this account as the loader names it) and the fix.
  static std::string OnlyRootMay(const std::string& path) {
    std::string self;
    if (::geteuid() != 0) {
      const passwd* account = ::getpwuid(::geteuid());
      const std::string uid = "uid " + std::to_string(::geteuid());
      self = " or " + (account != nullptr ? std::string(account->pw_name) + " (" + uid + ")" : uid);
    }
    return "; only root" + self + " may be able to change it: chmod go-w " + path;
  }

 private:
  testsupport::TempDir dir_;  // removed with everything in it after the test

 protected:
  fs::path home = fs::path(dir_.path()) / "home";
  fs::path recordFile =
      fs::path(dir_.path()) / "record";  // outside the home, whose tree is compared
};

// Anything but no argument or one of the options is refused before anything
// is read: the usage on the error stream, exit status 2, and the installation
// untouched, even though it would start. A lone "--" is no argument.
TEST_F(LoaderCheckTest, EveryOtherCommandLineIsRefusedBeforeAnythingIsRead) {
  struct Case {
    std::vector<std::string> args;
    std::string why;
  } cases[] = {
      {{"-x"}, "unknown option: \"-x\""},
      {{"--bogus"}, "unknown option: \"--bogus\""},
      {{"-verbose"}, "unknown option: \"-verbose\""},
      {{"foo"}, "unexpected argument: \"foo\""},
      {{""}, "unexpected argument: \"\""},
      {{"-"}, "unexpected argument: \"-\""},
      {{"--", "--check"}, "unexpected argument: \"--check\""},
      {{"--", "--"}, "unexpected argument: \"--\""},
      {{"-t", "extra"}, "unexpected argument: \"extra\""},
      {{"-t", "-t"}, "unexpected second option: \"-t\""},
      {{"--check", "--help"}, "unexpected second option: \"--help\""},
      {{"-help", "--version"}, "unexpected second option: \"--version\""},
      {{"--verbose", "-h"}, "unexpected second option: \"-h\""},
      {{"--check=yes"}, "option takes no value: \"--check=yes\""},
      {{"--version=1", "x"}, "unexpected argument: \"x\""},
      {{"--version=1"}, "option takes no value: \"--version=1\""},
      {{"---t"}, "bad option syntax: \"---t\""},
      {{"-=t"}, "bad option syntax: \"-=t\""},
      {{"-t\n"}, "unknown option: \"-t\\n\""},
  };
  Install();
  const std::vector<std::string> before = Tree(home);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> argv = {LOADER};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Outcome run = Run(argv);
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "loader: " + c.why + "\n" + kUsage);
    EXPECT_EQ(Tree(home), before) << "the installation was touched";
    EXPECT_FALSE(fs::exists(recordFile)) << "the check program was started";
  }

  // What is accepted: "--" alone starts; "-t --" checks.
  const Outcome check = Run({LOADER, "-t", "--"});
  EXPECT_EQ(check.out, kWouldStart);
  EXPECT_EQ(check.exitStatus, 0);
  const Outcome start = Run({LOADER, "--"});
  EXPECT_EQ(start.exitStatus, 0) << start.out;
  EXPECT_EQ(AwaitRecord()["argc"], std::vector<std::string>{"1"});
}

// The check judges what a start would judge and says every problem in the
// start's words, on standard output, with its verdict last and in its exit
// status; it starts, creates and writes nothing. The same installation then
// started shows the same words, on standard output or in the log.
TEST_F(LoaderCheckTest, CheckSaysWhatAStartWouldSayAndTouchesNothing) {
  const std::string cfg = config().string();
  const std::string prog = program().string();
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string out;  // stamps cut to "[]"
    int status;
    bool startShowsIt = true;  // each problem line is in the start's output or log
  };
  const Case cases[] = {
      {"a home that starts, its log directory still to be made", [&] { Install("new/log"); },
       kWouldStart, 0},
      {"while the telephony service runs: the instance guard is not the check's",
       [&] { Install(); }, kWouldStart, 0, false},
      {"configuration another account could change",
       [&] {
         Install();
         fs::permissions(config(), fs::perms(0666));
       },
       "[] Code: 1001, Message: teskconfig: Configuration File Open Error, Error: open " + cfg +
           ": " + cfg + " is writable by all (mode 0666)" + OnlyRootMay(cfg) + "\nopen " + cfg +
           ": " + cfg + " is writable by all (mode 0666)" + OnlyRootMay(cfg) + "\n" + kWouldFail,
       1},
      {"document that does not decode: line and column, and nothing further judged",
       [&] {
         Install("log", "<TESKOV>\n  <LOG><PATH>log</PATH>\n");
         fs::remove(program());
       },
       "[] Code: 1002, Message: teskconfig: Config File Unmarshal Error, Error: xml: line 3, "
       "column 1: no element found\nxml: line 3, column 1: no element found\n" +
           std::string(kWouldFail),
       1},
      {"configuration is a FIFO: nothing waits",
       [&] {
         Install();
         fs::remove(config());
         ASSERT_EQ(::mkfifo(config().c_str(), 0644), 0);
       },
       "[] Code: 1001, Message: teskconfig: Configuration File Open Error, Error: open " + cfg +
           ": not a regular file\nopen " + cfg + ": not a regular file\n" + kWouldFail,
       1},
      {"check program missing",
       [&] {
         Install();
         fs::remove(program());
       },
       "Orvane : fork/exec " + prog + ": no such file or directory\n" + kWouldFail, 1},
      {"check program another account could change",
       [&] {
         Install();
         fs::permissions(home / "bin", fs::perms(0777));
       },
       "Orvane : fork/exec " + prog + ": " + (home / "bin").string() +
           " is writable by all (mode 0777)" + OnlyRootMay((home / "bin").string()) + "\n" +
           kWouldFail,
       1},
      {"check program not executable",
       [&] {
         Install();
         fs::permissions(program(), fs::perms(0644));
       },
       "Orvane : fork/exec " + prog + ": permission denied\n" + kWouldFail, 1},
      {"check program is a directory",
       [&] {
         Install();
         fs::remove(program());
         fs::create_directory(program());
       },
       "Orvane : fork/exec " + prog + ": permission denied\n" + kWouldFail, 1},
      {"log directory that cannot be made: a warning, the start goes on",
       [&] {
         Install("blocked/log");
         WriteFile(home / "blocked", "");
       },
       "[] Code: 5, Message: File Open Error, Error: mkdir " + (home / "blocked/log").string() +
           ": not a directory\n" + kNoLogWarning + kWouldStart,
       0},
      {"every problem, not only the first (the start has no log to say the first in)",
       [&] {
         Install("blocked/log");
         WriteFile(home / "blocked", "");
         fs::remove(program());
       },
       "Orvane : fork/exec " + prog + ": no such file or directory\n[] Code: 5, Message: File " +
           "Open Error, Error: mkdir " + (home / "blocked/log").string() + ": not a directory\n" +
           kNoLogWarning + kWouldFail,
       1, false},
  };
  // What a check program started by a check would record.
  const fs::path checkRecord = home.parent_path() / "started-by-a-check";
  std::vector<std::string> checkEnv = Env();
  checkEnv.back() = "RECORD_FILE=" + checkRecord.string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(recordFile);
    c.prepare();
    std::optional<testsupport::Sleeper> service;
    if (std::string(c.name).starts_with("while")) {
      service.emplace(testsupport::SleeperOptions{.copyAt = home / "orvane" / "service"});
      WriteFile(home / "orvane.pid", service->id());
    }
    const std::vector<std::string> before = Tree(home);
    for (const char* option : {"--check", "-t"}) {
      const Outcome run = Run({LOADER, option}, checkEnv);
      EXPECT_EQ(WithoutStamps(run.out), c.out) << option;
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.exitStatus, c.status);
      EXPECT_EQ(Tree(home), before) << "the check created or changed something";
    }
    if (!c.startShowsIt) continue;

    // The start, on the same installation: every problem line of the check is
    // one of its own lines on standard output or in the log.
    const Outcome start = Run({LOADER});
    EXPECT_EQ(start.exitStatus, c.status) << start.out;
    if (start.exitStatus == 0) {
      EXPECT_EQ(AwaitRecord()["argc"], std::vector<std::string>{"1"}) << "the start launched";
    }
    std::vector<std::string> shown = testsupport::SplitLines(WithoutStamps(start.out));
    const fs::path logDir =
        std::string(c.name).starts_with("a home") ? home / "new/log" : home / "log";
    for (const std::string& record : LogRecords(logDir / ("teskov.log-" + Today())))
      shown.push_back(record.substr(record.find("> ") + 2));
    for (const std::string& line : testsupport::SplitLines(c.out)) {
      if (line.starts_with("loader: check: ")) continue;
      EXPECT_NE(std::find(shown.begin(), shown.end(), line), shown.end())
          << "the start does not say: " << line;
    }
  }
  EXPECT_FALSE(
      testsupport::WaitFor([&] { return fs::exists(checkRecord); }, std::chrono::seconds(1)))
      << "a check started the check program";
}

// Without TESKOV_ROOT the check reports what the start reports; with its
// standard output closed it still tells its verdict by its exit status.
TEST_F(LoaderCheckTest, CheckWithoutHomeOrOutputStillTellsByItsStatus) {
  const Outcome noHome = Run({LOADER, "--check"}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(WithoutStamps(noHome.out),
            "[] Code: 2, Message: Not found HOME Directory, Error: Not found HOME Directory\n" +
                std::string(kWouldFail));
  EXPECT_EQ(noHome.exitStatus, 1);

  const auto closedOutput = [] {
    ::close_range(3, ~0U, 0);
    if (!testsupport::LoseOutput()) _exit(99);
  };
  Install();
  const Outcome good = Run({LOADER, "--check"}, {}, closedOutput);
  fs::remove(program());
  const Outcome bad = Run({LOADER, "--check"}, {}, closedOutput);
  for (const auto& [run, status] : {std::pair{good, 0}, std::pair{bad, 1}}) {
    EXPECT_TRUE(run.exited) << "ended by signal " << run.termSignal;
    EXPECT_EQ(run.exitStatus, status);
  }
}

// The check runs as the account that runs it: for an account that may not
// write the home, the log directory cannot be made, while root's files are
// trusted as they would be by a start of that account.
TEST_F(LoaderCheckTest, CheckJudgesAsTheAccountThatRunsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the check as another account";
  const testsupport::StagedProgram loader(LOADER);
  if (!loader.unreachable().empty()) GTEST_SKIP() << loader.unreachable();
  Install();
  if (const std::string why = testsupport::WhyUnreachable(program(), X_OK); !why.empty())
    GTEST_SKIP() << why;
  const Outcome root = Run({loader.path(), "--check"});
  const Outcome account = Run({loader.path(), "--check"}, {}, [] {
    ::close_range(3, ~0U, 0);
    if (!testsupport::GiveUpRoot()) _exit(99);
  });
  EXPECT_EQ(root.out, kWouldStart);
  EXPECT_EQ(WithoutStamps(account.out), "[] Code: 5, Message: File Open Error, Error: mkdir " +
                                            (home / "log").string() + ": permission denied\n" +
                                            kNoLogWarning + kWouldStart);
  EXPECT_EQ(account.exitStatus, 0);
  EXPECT_FALSE(fs::exists(home / "log"));
}

// Under a service manager the check program writes where the loader's error
// stream goes, the journal; its standard input stays /dev/null, and no other
// descriptor reaches it. Elsewhere, and when JOURNAL_STREAM names another
// stream than the error stream, all three are /dev/null.
TEST_F(LoaderCheckTest, CheckProgramOutputGoesToTheJournalStreamOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool toJournal;
  };
  const Case cases[] = {
      {"under the journal", UnderJournal({LOADER}), true},
      {"from a terminal", {LOADER}, false},
      {"JOURNAL_STREAM naming another stream",
       {"/bin/sh", "-c",
        "JOURNAL_STREAM=$(stat -L -c %d:%i /dev/null) && export JOURNAL_STREAM && exec \"$0\"",
        LOADER},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install();
    fs::remove(recordFile);
    std::vector<std::string> env = Env();
    env.push_back("RECORD_SAY=said by the check program");
    const Outcome run = Run(c.argv, env);
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    auto record = AwaitRecord();
    ASSERT_EQ(record["pid"].size(), 1u) << "check program did not run";

    std::map<std::string, std::string> ids;  // descriptor: device and inode
    for (const std::string& line : testsupport::LinesStartingWith(ReadFile(recordFile), "fdid "))
      ids[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    struct stat null {};
    ASSERT_EQ(::stat("/dev/null", &null), 0);
    const std::string nullId = std::to_string(null.st_dev) + ":" + std::to_string(null.st_ino);
    std::string journal = nullId;
    for (const std::string& entry : record["env"])
      if (entry.starts_with("JOURNAL_STREAM=") && c.toJournal) journal = entry.substr(15);
    EXPECT_EQ(ids,
              (std::map<std::string, std::string>{{"0", nullId}, {"1", journal}, {"2", journal}}))
        << "descriptors 0, 1 and 2 and nothing else";
    EXPECT_EQ(run.err, c.toJournal ? "said by the check program\nsaid by the check program\n" : "");
    EXPECT_EQ(run.out, "");
  }
}

// Under a service manager "Already Running" is a failed start's reason: one
// line on the error stream at the journal's error priority, nothing on
// standard output. From a terminal it stays the line on standard output.
TEST_F(LoaderCheckTest, AlreadyRunningUnderTheJournalIsAnErrorPriorityLine) {
  Install();
  const testsupport::Sleeper service({.copyAt = home / "orvane" / "service"});
  WriteFile(home / "orvane.pid", service.id());
  const Outcome journal = Run(UnderJournal({LOADER}));
  EXPECT_EQ(journal.err, "<3>loader: start failed: Orvane Already Running. Terminating...\n");
  EXPECT_EQ(journal.out, "");
  EXPECT_EQ(journal.exitStatus, 0);
  const Outcome terminal = Run({LOADER});
  EXPECT_EQ(terminal.out, "Orvane Already Running. Terminating...\n");
  EXPECT_EQ(terminal.err, "");
  EXPECT_EQ(terminal.exitStatus, 0);
  EXPECT_FALSE(fs::exists(home / "log"));
  EXPECT_FALSE(fs::exists(recordFile));
}

}  // namespace
