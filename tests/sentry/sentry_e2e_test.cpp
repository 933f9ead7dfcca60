// sentry end to end: build/bin/sentry itself, and sentry_testprog (sentry's main sequence
// with a child that does what its arguments name) for the paths that need a child that
// does something.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "crashwrap/testing/reportlines.h"
#include "testsupport/account.h"
#include "testsupport/cases.h"
#include "testsupport/files.h"
#include "testsupport/program.h"
#include "testsupport/subprocess.h"
#include "testsupport/tempdir.h"

namespace {

using crashwrap::testprog::FrameLines;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::LinesStartingWith;
using testsupport::Outcome;
using testsupport::PrintTo;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::Subprocess;
using testsupport::TempDir;
using testsupport::WaitFor;

const std::string kSentry = SENTRY_BIN;
const std::string kProg = SENTRY_TESTPROG;
const std::string kMarker = "teskov crash report:";
const std::string kPanic = "PANIC and dying message to orvaneCheck";

TEST(Sentry, PlainStartPrintsOnesAndEndsWithZero) {
  const Outcome o = RunProgram(kSentry, {});
  EXPECT_EQ(o.out, "11111111\n");
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.exitStatus, 0);
}

TEST(Sentry, ArgumentsChangeNothing) {
  const Outcome o = RunProgram(kSentry, {"-h", "--flag=1", "", "two words"});
  EXPECT_EQ(o.out, "11111111\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.exitStatus, 0);
}

TEST(Sentry, ArgumentsAndEnvironmentReachTheChildUnchanged) {
  TempDir dir;
  const std::string file = dir / "report";
  const std::vector<std::string> args = {kProg, "report", file, "exit", "0", "", "-x", "two words"};
  const std::vector<std::string> env = {"Z=last", "A=first", "EMPTY="};
  const Outcome o = RunProgram({.argv = args, .env = env});
  EXPECT_EQ(o.out, "11111111\n");
  std::vector<std::string> expected = args;
  expected[0] = std::filesystem::canonical(kProg).string();
  EXPECT_EQ(LinesStartingWith(ReadFile(file), "arg "), expected);
  EXPECT_EQ(LinesStartingWith(ReadFile(file), "env "), env);
}

struct ExitCase {
  const char* name;
  std::vector<std::string> steps;
  std::string out;
  std::string err;
  int exitStatus;
};

class SentryExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(SentryExit, FollowsTheChildsEnd) {
  const Outcome o = RunProgram(kProg, GetParam().steps);
  EXPECT_EQ(o.out, GetParam().out);
  EXPECT_EQ(o.err, GetParam().err);
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.exitStatus, GetParam().exitStatus);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, SentryExit,
    ::testing::Values(
        ExitCase{"ChildExitsZero", {"stderr", "child says\n"}, "11111111\n", "child says\n", 0},
        ExitCase{"ChildExitsThree", {"exit", "3"}, "11111111\n", "", 3},
        ExitCase{"ChildExits255", {"stderr", "bye\n", "exit", "255"}, "11111111\n", "bye\n", 255},
        ExitCase{
            "ChildKilledWithoutReport", {"stderr", "going\n", "raise", "15"}, "", "going\n", 0},
        ExitCase{"MarkerMidLineIsNoCrash",
                 {"stderr", "quote: " + kMarker + " x\n", "exit", "6"},
                 "11111111\n",
                 "quote: " + kMarker + " x\n",
                 6}),
    testsupport::CaseName);

// Runs argv under a shell that takes the interrupt that sentry sends its parent after a
// crash, so that it does not reach this test; the shell ends with sentry's status.
Outcome RunShielded(std::vector<std::string> argv, std::function<void()> beforeExec = {}) {
  argv.insert(argv.begin(), {"/bin/sh", "-c", "trap : INT; \"$@\"; exit $?", "sh"});
  return RunProgram({.argv = argv, .beforeExec = std::move(beforeExec)});
}

// Runs sentry_testprog with the given child steps under a shell that records an interrupt
// and sentry's exit status in log; the shell is the process that started sentry.
Subprocess* StartUnderShell(const std::string& log, std::vector<std::string> steps) {
  std::vector<std::string> argv = {
      "/bin/sh", "-c", "trap 'echo INT >> \"$0\"' INT; \"$@\"; echo \"status $?\" >> \"$0\"", log,
      kProg};
  argv.insert(argv.end(), steps.begin(), steps.end());
  return new Subprocess({.argv = argv});
}

struct CrashCase {
  const char* name;
  std::vector<std::string> steps;
  bool stackTrace = true;  // a real crash carries one; a report written by hand does not
};

class SentryCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(SentryCrash, InterruptsTheStarterAndPrintsThePanicNotice) {
  TempDir dir;
  const std::string log = dir / "shell-log";
  std::vector<std::string> steps = {"stderr", "before the crash\n"};
  steps.insert(steps.end(), GetParam().steps.begin(), GetParam().steps.end());
  std::unique_ptr<Subprocess> shell(StartUnderShell(log, steps));
  ASSERT_TRUE(shell->Wait());
  EXPECT_EQ(shell->out, kPanic + " " + std::to_string(shell->pid()) + "\n");
  EXPECT_EQ(ReadFile(log), "INT\nstatus 1\n");
  EXPECT_THAT(shell->err, StartsWith("before the crash\n" + kMarker + " "));
  if (GetParam().stackTrace) {
    EXPECT_THAT(shell->err, HasSubstr("stack trace:\n"));
  }
}

INSTANTIATE_TEST_SUITE_P(Crashes, SentryCrash,
                         ::testing::Values(CrashCase{"NullDereference", {"segv"}},
                                           CrashCase{"UncaughtException", {"throw", "gone wrong"}},
                                           CrashCase{"Abort", {"abort"}},
                                           CrashCase{"ReportThenExitStatus",
                                                     {"stderr", kMarker + " own\n", "exit", "9"},
                                                     false}),
                         testsupport::CaseName);

std::atomic<int> gInterrupts{0};
void CountInterrupt(int) {
  gInterrupts.fetch_add(1);
}

// While it lives, an interrupt that reaches this test is counted instead of
// ending it.
class InterruptCounter {
 public:
  InterruptCounter() {
    gInterrupts = 0;
    struct sigaction count {};
    count.sa_handler = CountInterrupt;
    count.sa_flags = SA_RESTART;
    sigemptyset(&count.sa_mask);
    ::sigaction(SIGINT, &count, &saved_);
  }
  ~InterruptCounter() { ::sigaction(SIGINT, &saved_, nullptr); }
  InterruptCounter(const InterruptCounter&) = delete;
  InterruptCounter& operator=(const InterruptCounter&) = delete;

  int count() const { return gInterrupts.load(); }

 private:
  struct sigaction saved_ {};
};

// Once the process that started sentry has ended, the process that adopted sentry (this
// test, made a subreaper) is not interrupted; the notice names it all the same.
TEST(Sentry, OrphanedSentryInterruptsNobody) {
  TempDir dir;
  const std::string gate = dir / "gate";
  const std::string pidFile = dir / "pid";
  const std::string ready = dir / "ready";
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const InterruptCounter interrupts;

  // The shell starts sentry in the background and ends once sentry's child runs, so that
  // sentry has recorded the shell as its parent; the gate opens after the shell has ended,
  // so that the crash comes to an orphan.
  const std::string script =
      "pidfile=$1; ready=$2; shift 2; \"$@\" & echo $! > \"$pidfile\"; i=0; "
      "while [ ! -s \"$ready\" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done";
  Subprocess shell({.argv = {"/bin/sh", "-c", script, "sh", pidFile, ready, kProg, "report", ready,
                             "await-file", gate, "segv"}});
  ASSERT_TRUE(WaitFor(
      [&] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(shell.pid()), &info,
                        WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == shell.pid();
      },
      std::chrono::seconds(90)));
  const pid_t sentryPid = std::stoi(ReadFile(pidFile));
  dir.Write("gate", "");
  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(sentryPid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  ASSERT_EQ(reaped, sentryPid) << std::strerror(errno);
  ASSERT_TRUE(shell.Wait());
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);

  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(shell.out, kPanic + " " + std::to_string(::getpid()) + "\n");
  EXPECT_EQ(interrupts.count(), 0);
}

// Runs argv as a child of this test with `blocked` added to the signal mask that it
// inherits (the test is the launcher that blocks the signal before exec), and counts the
// interrupts that reach the test, which is sentry's parent.
Outcome RunWithBlocked(int blocked, std::vector<std::string> argv, int& interrupts) {
  const InterruptCounter counter;
  const Outcome o = RunProgram({.argv = std::move(argv), .beforeExec = [blocked] {
                                  sigset_t set;
                                  sigemptyset(&set);
                                  sigaddset(&set, blocked);
                                  ::sigprocmask(SIG_BLOCK, &set, nullptr);
                                }});
  interrupts = counter.count();
  return o;
}

struct BlockedCase {
  const char* name;
  int blocked;
  std::vector<std::string> steps;
  std::string firstLine;  // of the report, after the marker
};

class SentryBlocked : public ::testing::TestWithParam<BlockedCase> {};

// A crash signal blocked in the mask that sentry inherits still gives a report, the
// notice, exit status 1 and the interrupt.
TEST_P(SentryBlocked, CrashIsReportedAllTheSame) {
  std::vector<std::string> argv = {kProg, "stderr", "before the crash\n"};
  argv.insert(argv.end(), GetParam().steps.begin(), GetParam().steps.end());
  int interrupts = 0;
  const Outcome o = RunWithBlocked(GetParam().blocked, argv, interrupts);
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.exitStatus, 1);
  EXPECT_EQ(o.out, kPanic + " " + std::to_string(::getpid()) + "\n");
  EXPECT_EQ(interrupts, 1);
  EXPECT_THAT(o.err, StartsWith("before the crash\n" + kMarker + " " + GetParam().firstLine));
  EXPECT_THAT(o.err, HasSubstr("stack trace:\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SentryBlocked,
    ::testing::Values(
        BlockedCase{"Sigsegv", SIGSEGV, {"segv"}, "fatal signal 11 (SIGSEGV) at address 0x0"},
        BlockedCase{"Sigbus", SIGBUS, {"raise", std::to_string(SIGBUS)}, "fatal signal 7 (SIGBUS)"},
        BlockedCase{"Sigfpe", SIGFPE, {"raise", std::to_string(SIGFPE)}, "fatal signal 8 (SIGFPE)"},
        BlockedCase{
            "Sigill", SIGILL, {"raise", std::to_string(SIGILL)}, "fatal signal 4 (SIGILL)"}),
    testsupport::CaseName);

struct LingerCase {
  const char* name;
  std::vector<std::string> steps;  // after a descendant that holds the error stream starts
  int exitStatus;
  std::string out;  // what starts sentry's standard output
  std::string err;  // what starts its error output
};

class SentryLinger : public ::testing::TestWithParam<LingerCase> {};

// A descendant of the child that holds the child's error stream open does not hold sentry:
// the child's end decides, and everything the child wrote is there.
TEST_P(SentryLinger, ChildsEndDecidesTheOutcome) {
  TempDir dir;
  const std::string hold = dir.Write("hold", "");
  std::vector<std::string> argv = {kProg, "linger", hold};
  argv.insert(argv.end(), GetParam().steps.begin(), GetParam().steps.end());
  const Outcome o = RunShielded(argv);
  std::filesystem::remove(hold);  // lets the descendant go
  EXPECT_TRUE(o.ended) << "sentry waited for the descendant";
  EXPECT_EQ(o.exitStatus, GetParam().exitStatus);
  EXPECT_THAT(o.out, StartsWith(GetParam().out));
  EXPECT_THAT(o.err, StartsWith(GetParam().err));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, SentryLinger,
    ::testing::Values(LingerCase{"Crash",
                                 {"stderr", "before the crash\n", "segv-deep"},
                                 1,
                                 kPanic + " ",
                                 "before the crash\n" + kMarker + " fatal signal 11"},
                      LingerCase{"ExitStatus",
                                 {"stderr", std::string(100000, 'x') + "\n", "exit", "3"},
                                 3,
                                 "11111111\n",
                                 std::string(100000, 'x') + "\n"}),
    testsupport::CaseName);

TEST(Sentry, InterruptWhileTheChildRunsDoesNotEndSentry) {
  TempDir dir;
  const std::string log = dir / "signals";
  Subprocess sentry({.argv = {kProg, "await-signals", log}});
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log) == "ready\n"; }));
  ::kill(sentry.pid(), SIGINT);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log) == "ready\nSIGINT\n"; }));
  ::kill(sentry.pid(), SIGTERM);
  ASSERT_TRUE(sentry.Wait());
  EXPECT_EQ(ReadFile(log), "ready\nSIGINT\nSIGTERM\n");
  EXPECT_TRUE(sentry.exited);
  EXPECT_EQ(sentry.exitStatus, 0);
  EXPECT_EQ(sentry.out, "11111111\n");
}

TEST(Sentry, ChildThatCannotBeStartedGivesTwos) {
  // Root has no process limit; the account given up for must reach the program.
  const testsupport::StagedProgram sentry(kSentry);
  if (!sentry.unreachable().empty()) GTEST_SKIP() << sentry.unreachable();
  // The leak checker needs a process of its own at exit, which the limit forbids.
  const std::vector<std::string> env = {"ASAN_OPTIONS=detect_leaks=0"};
  const Outcome o = RunProgram({.argv = {sentry.path()},
                                .env = env,
                                .beforeExec = testsupport::GiveUpRootAndForbidNewProcesses});
  EXPECT_EQ(o.out, "22222222\n");
  EXPECT_THAT(o.err, StartsWith("crashwrap: child cannot be started: fork: "));
  EXPECT_EQ(o.exitStatus, 2);
}

// A copy of sentry at a path longer than the system can name: its own executable file
// cannot be determined.
TEST(Sentry, UnnameableExecutableGivesTwos) {
  TempDir dir;
  const int deep = testsupport::CopyToUnnameablePath(kSentry, dir.path(), "sentry");
  ASSERT_GE(deep, 0);
  const Outcome o = RunProgram({.argv = {"./sentry"}, .beforeExec = [deep] {
                                  if (::fchdir(deep) != 0) ::_exit(125);
                                }});
  ::close(deep);
  EXPECT_EQ(o.out, "22222222\n");
  // (A sanitizer runtime warns about the same path before.)
  EXPECT_THAT(o.err, HasSubstr("crashwrap: cannot determine the own executable file: "));
  EXPECT_EQ(o.exitStatus, 2);
}

// For a child before exec: sets the limit `resource` to `value` (soft and hard).
void SetLimit(int resource, rlim_t value) {
  const rlimit limit{value, value};
  if (::setrlimit(resource, &limit) != 0) ::_exit(125);
}

std::function<void()> Limit(int resource, rlim_t value) {
  return [resource, value] { SetLimit(resource, value); };
}

// Below the descriptor numbers that the wrapper keeps its own at, the system's
// "invalid argument" would hide the cause: the error names the limit.
TEST(Sentry, LowLimitOfOpenFilesIsNamedAsTheCause) {
  const Outcome o = RunProgram({.argv = {kSentry}, .beforeExec = [] {
                                  // Only 0, 1 and 2 open, whatever the test inherited.
                                  if (::close_range(3, ~0U, 0) != 0) ::_exit(125);
                                  SetLimit(RLIMIT_NOFILE, 4);
                                }});
  EXPECT_EQ(o.out, "22222222\n");
  EXPECT_EQ(o.err,
            "crashwrap: cannot determine the own executable file: the limit of open files "
            "(RLIMIT_NOFILE) is 4; the wrapper keeps its descriptors at 10 and above\n");
  EXPECT_EQ(o.exitStatus, 2);
}

// A program started with a small stack limit: sentry keeps no large buffer on its stack,
// so it runs and reports as usual, a crash of its child included (the report resolved
// to source positions).
TEST(Sentry, RunsUnderASmallStackLimit) {
  for (const rlim_t limit : {64 * 1024, 32 * 1024}) {
    SCOPED_TRACE(limit);
    // The arguments and the environment take their share of the stack: a small one.
    const Outcome plain = RunProgram({.argv = {kSentry},
                                      .env = {{"PATH=/usr/bin:/bin"}},
                                      .beforeExec = Limit(RLIMIT_STACK, limit)});
    EXPECT_TRUE(plain.exited) << "signal " << plain.termSignal;
    EXPECT_EQ(plain.out, "11111111\n");
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(plain.exitStatus, 0);

    const Outcome crash = RunShielded({kProg, "segv-deep"}, Limit(RLIMIT_STACK, limit));
    EXPECT_EQ(crash.exitStatus, 1) << crash.err;
    EXPECT_THAT(crash.out, StartsWith(kPanic + " "));
    const std::vector<std::string> frames = FrameLines(crash.err);
    ASSERT_FALSE(frames.empty()) << crash.err;
    EXPECT_THAT(frames[0], HasSubstr("::NullStore at ")) << crash.err;
  }
}

// The line of the crash sites' source that carries "site: <name>".
std::string SiteLine(const std::string& name) {
  const int line = testsupport::LineEndingWith(CRASHSITES_SOURCE, "// site: " + name);
  if (line != 0) return std::to_string(line);
  ADD_FAILURE() << "no site " << name;
  return "?";
}

struct Frame {
  std::string function;  // the frame's function ends with this
  std::string site;      // the crash site's name
  bool inlined = false;
};

struct SymbolizedCase {
  const char* name;
  std::string step;
  std::string firstLine;  // after the marker
  std::vector<Frame> frames;
  bool otherThread = false;
};

class SentryReport : public ::testing::TestWithParam<SymbolizedCase> {};

// The report's first frame is the crash site, by function, file and line, and the
// callers follow in order, each with the module and offset of its code.
TEST_P(SentryReport, NamesTheCrashSiteAndItsCallers) {
  const Outcome o = RunShielded({kProg, GetParam().step});
  EXPECT_EQ(o.exitStatus, 1);
  EXPECT_THAT(o.out, StartsWith(kPanic + " "));
  EXPECT_THAT(o.err, StartsWith(kMarker + " " + GetParam().firstLine + "\n"));
  const std::vector<std::string> threadLines = LinesStartingWith(o.err, "process ");
  ASSERT_EQ(threadLines.size(), 1u) << o.err;
  const std::string pid = threadLines[0].substr(0, threadLines[0].find(','));
  const std::string tid = threadLines[0].substr(threadLines[0].find("thread ") + 7);
  EXPECT_EQ(pid != tid, GetParam().otherThread) << threadLines[0];
  const std::vector<std::string> frames = FrameLines(o.err);
  ASSERT_GE(frames.size(), GetParam().frames.size()) << o.err;
  for (std::size_t i = 0; i < GetParam().frames.size(); ++i) {
    const Frame& want = GetParam().frames[i];
    const std::string prefix = "  #" + std::to_string(i) + " ";
    EXPECT_THAT(frames[i], StartsWith(prefix)) << o.err;
    EXPECT_THAT(frames[i], HasSubstr(want.function + " at ")) << o.err;
    EXPECT_THAT(frames[i], HasSubstr("crashsites.cpp:" + SiteLine(want.site) +
                                     (want.inlined ? " [inlined] (" : " (") + kProg + "+0x"))
        << o.err;
  }
}

const std::string kNullFirstLine =
    "fatal signal 11 (SIGSEGV) at address 0x0\ncause: address not mapped";

INSTANTIATE_TEST_SUITE_P(
    Crashes, SentryReport,
    ::testing::Values(SymbolizedCase{"NullStore",
                                     "segv-deep",
                                     kNullFirstLine,
                                     {{"::NullStore", "null store"},
                                      {"::CallsNullStore", "calls null store"},
                                      {"::NullStoreTwoDeep", "calls calls null store"}}},
                      SymbolizedCase{
                          "ExceptionTwoCallsDeep",
                          "throw-deep",
                          "uncaught exception of type std::runtime_error: thrown two calls deep",
                          {{"::ThrowHere", "throw"},
                           {"::ThrowMiddle", "calls throw"},
                           {"::ThrowTwoDeep", "calls middle"}}},
                      SymbolizedCase{"InlinedStore",
                                     "segv-inlined",
                                     kNullFirstLine,
                                     {{"InlinedStore", "inlined store", true},
                                      {"::CallsInlinedStore", "calls inlined store"}}},
                      SymbolizedCase{"OtherThread",
                                     "segv-thread",
                                     kNullFirstLine,
                                     {{"::NullStore", "null store"},
                                      {"::CallsNullStore", "calls null store"},
                                      {"::NullStoreTwoDeep", "calls calls null store"}},
                                     true}),
    testsupport::CaseName);

// The carried form of a module path in a frame line: backslashes doubled, newlines as
// backslash and 'n'.
std::string Carried(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

struct PathCase {
  const char* name;
  std::vector<std::string> directories;  // below the temporary directory, outermost first
};

class SentryPath : public ::testing::TestWithParam<PathCase> {};

// Wherever sentry is installed, its own frames name the whole path of its file, in one
// line each, and are resolved to source positions.
TEST_P(SentryPath, OwnFramesAreResolvedUnderTheWholePath) {
  TempDir dir;
  std::string path = dir.path();
  for (const std::string& directory : GetParam().directories) path += "/" + directory;
  std::filesystem::create_directories(path);
  const std::string copy = path + "/sentry_testprog";
  std::filesystem::copy_file(kProg, copy);
  const Outcome o = RunShielded({copy, "segv-deep"});
  EXPECT_EQ(o.exitStatus, 1);
  EXPECT_THAT(o.out, StartsWith(kPanic + " "));
  const std::vector<std::string> frames = FrameLines(o.err);
  ASSERT_GE(frames.size(), 3u) << o.err;
  const std::string module = " (" + Carried(copy) + "+0x";
  EXPECT_THAT(frames[0],
              StartsWith("  #0 crashwrap::testprog::(anonymous namespace)::NullStore at "));
  EXPECT_THAT(frames[0], HasSubstr("crashsites.cpp:" + SiteLine("null store") + module)) << o.err;
  EXPECT_THAT(frames[1], HasSubstr("crashsites.cpp:" + SiteLine("calls null store") + module));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_THAT(frames[i], StartsWith("  #" + std::to_string(i) + " ")) << o.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Installations, SentryPath,
                         ::testing::Values(PathCase{"LongerThan255Bytes",
                                                    {std::string(100, 'a'), std::string(100, 'b'),
                                                     std::string(100, 'c')}},
                                           PathCase{"NewlineInPath", {"new\nline"}},
                                           PathCase{"BackslashInPath", {"back\\slash\\n"}}),
                         testsupport::CaseName);

// A stripped sentry knows no source position: the report keeps its raw frames and the
// outcome is the usual one.
TEST(Sentry, StrippedProgramGivesRawFramesAndTheUsualOutcome) {
  TempDir dir;
  const std::string copy = dir / "sentry_testprog";
  ASSERT_EQ(testsupport::StripTo(kProg, copy), "");
  const Outcome o = RunShielded({copy, "segv-deep"});
  EXPECT_EQ(o.exitStatus, 1);
  EXPECT_THAT(o.out, StartsWith(kPanic + " "));
  const std::vector<std::string> frames = FrameLines(o.err);
  ASSERT_FALSE(frames.empty()) << o.err;
  EXPECT_THAT(frames[0],
              ::testing::MatchesRegex("  #0 0x[0-9a-f]+ .*/sentry_testprog\\+0x[0-9a-f]+"));
}

// Standard output a pipe whose reader has gone: sentry's lines are lost, but it reaches
// the exit status of its outcome instead of dying of SIGPIPE, and its child still starts
// with no signal ignored.
void BrokenStdout() {
  int fds[2];
  if (::pipe(fds) != 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) ::_exit(125);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Sentry, ClosedOutputDoesNotEndSentry) {
  TempDir dir;
  const std::string file = dir / "child";
  struct Case {
    std::vector<std::string> argv;
    int exitStatus;
  } cases[] = {
      {{kSentry}, 0},
      {{kProg, "report", file, "exit", "3"}, 3},
      {{kProg, "segv"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    const Outcome o = RunShielded(c.argv, BrokenStdout);
    EXPECT_TRUE(o.exited) << "signal " << o.termSignal;
    EXPECT_EQ(o.exitStatus, c.exitStatus);
  }
  EXPECT_EQ(LinesStartingWith(ReadFile(file), "ignored"), std::vector<std::string>{""});
}

}  // namespace
