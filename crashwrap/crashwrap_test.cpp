// The wrapper through real processes: crashwrap_testprog links it, its child does the
// steps that the arguments name, and its parent prints what Run returned.
#include "crashwrap/crashwrap.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "crashwrap/testing/reportlines.h"
#include "testsupport/account.h"
#include "testsupport/cases.h"
#include "testsupport/files.h"
#include "testsupport/program.h"
#include "testsupport/subprocess.h"
#include "testsupport/tempdir.h"

namespace crashwrap {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testprog::HandlerReport;
using testsupport::LinesStartingWith;
using testsupport::Outcome;
using testsupport::PrintTo;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::Subprocess;
using testsupport::TempDir;
using testsupport::WaitFor;

const std::string kProg = CRASHWRAP_TESTPROG;
// A std::string copy, so that it can be joined to literals with +. It must stand above
// kQuotedMarker and kExitZeroReport, which are built from it when the program starts, in the order
// of definition.
const std::string kMarker(kReportMarker);

// A child that ends without a crash report that the handler must see: the wrapper
// returns its status (-1 after a signal) and copies its error output unchanged.
struct EndCase {
  const char* name;
  std::vector<std::string> steps;
  std::string out;  // what the test program's parent prints
  std::string err;
};

class WrapperEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(WrapperEnd, StatusIsReturnedAndErrorOutputCopied) {
  // The steps are a step's name followed by its argument, if it takes one: {"stderr", "going\n",
  // "exit", "3"} writes a line and then exits with 3. With no steps the child simply ends with
  // status 0.
  const Outcome o = RunProgram(kProg, GetParam().steps);
  EXPECT_EQ(o.out, GetParam().out);
  EXPECT_EQ(o.err, GetParam().err);
  EXPECT_TRUE(o.exited);
  // The parent's main returns 0 whatever the child did; the child's status shows only in the
  // printed "status" line.
  EXPECT_EQ(o.exitStatus, 0);
}

// "note: " comes first, so the marker is not at a line start and the scanner lets the whole line
// through.
const std::string kQuotedMarker = "note: " + kMarker + " is only quoted here\n";
// Here the marker does open a line, so the scanner takes the rest for a report. Only the exit
// status 0 keeps the handler from being called.
const std::string kExitZeroReport = "before\n" + kMarker + " looks like one\n";

INSTANTIATE_TEST_SUITE_P(
    Ends, WrapperEnd,
    ::testing::Values(EndCase{"ChildExitingZeroGivesZero", {}, "status 0\n", ""},
                      EndCase{"ChildExitStatusIsReturned",
                              {"stderr", "on the way out\n", "exit", "3"},
                              "status 3\n",
                              "on the way out\n"},
                      EndCase{"ChildErrorOutputIsCopied",
                              {"stderr", "line one\nline two\n", "stderr", "no end"},
                              "status 0\n",
                              "line one\nline two\nno end"},
                      EndCase{"MarkerInTheMiddleOfALineIsOrdinaryOutput",
                              {"stderr", kQuotedMarker, "exit", "5"},
                              "status 5\n",
                              kQuotedMarker},
                      EndCase{"ReportWithExitZeroIsWrittenButNotHandled",
                              {"stderr", kExitZeroReport, "exit", "0"},
                              "status 0\n",
                              kExitZeroReport},
                      EndCase{"ChildKilledBySignalWithoutReportGivesMinusOne",
                              {"stderr", "going\n", "raise", std::to_string(SIGTERM)},
                              "status -1\n",
                              "going\n"}),
    testsupport::CaseName);

TEST(Wrapper, ReportWithExitStatusIsHandledAndStatusReturned) {
  const std::string report = kMarker + " given up\ndetail\n";
  // The child does not crash here: a marker at a line start together with a status other than 0 is
  // enough for the handler to be called.
  const Outcome o = RunProgram(kProg, {"stderr", "before\n", "stderr", report, "exit", "4"});
  EXPECT_EQ(HandlerReport(o.out), report);
  EXPECT_THAT(o.out, ::testing::EndsWith("handler done\nstatus 4\n"));
  EXPECT_EQ(o.err, "before\n" + report);
}

struct CrashCase {
  const char* name;
  std::vector<std::string> steps;
  std::string firstLine;  // the report's first line after the marker and a space
};

// Unlike in WrapperEnd, the steps write no marker themselves; the report comes from the crash
// reporter in the child.
class CrashTest : public ::testing::TestWithParam<CrashCase> {};

// The child's other error output comes first, the report after it; the handler gets
// exactly the report, and the child's death by a signal gives -1.
TEST_P(CrashTest, ReportIsWrittenAfterOtherOutputAndHandled) {
  std::vector<std::string> steps = {"stderr", "earlier output\n"};
  // The output step must come before the crashing one, since nothing after the crash would run.
  steps.insert(steps.end(), GetParam().steps.begin(), GetParam().steps.end());
  const Outcome o = RunProgram(kProg, steps);
  const std::string report = HandlerReport(o.out);
  // The "\n" after firstLine makes this a check of the whole line: for "uncaught exception of type
  // int" a message added behind the type would fail.
  EXPECT_THAT(report, StartsWith(kMarker + " " + GetParam().firstLine + "\n"))
      << "stderr: " << o.err;
  // The frames depend on how the program was built, so only the heading is looked for.
  EXPECT_THAT(report, HasSubstr("stack trace:\n"));
  EXPECT_THAT(o.out, ::testing::EndsWith("handler done\nstatus -1\n"));
  // The reporter writes a '\n' before its marker. After "earlier output\n" it would form an empty
  // line, which the scanner drops, so nothing stands between the two texts.
  EXPECT_EQ(o.err, "earlier output\n" + report);
}

// The expected lines spell out the Linux signal numbers, such as 7 for SIGBUS, while the steps
// pass the macros.
INSTANTIATE_TEST_SUITE_P(
    Crashes, CrashTest,
    ::testing::Values(
        CrashCase{"UncaughtException",
                  {"throw", "boom"},
                  "uncaught exception of type std::runtime_error: boom"},
        CrashCase{"UncaughtInt", {"throw-int"}, "uncaught exception of type int"},
        CrashCase{"NullDereference", {"segv"}, "fatal signal 11 (SIGSEGV) at address 0x0"},
        CrashCase{"Abort", {"abort"}, "fatal signal 6 (SIGABRT)"},
        CrashCase{"RaisedSigbus", {"raise", std::to_string(SIGBUS)}, "fatal signal 7 (SIGBUS)"},
        CrashCase{"RaisedSigfpe", {"raise", std::to_string(SIGFPE)}, "fatal signal 8 (SIGFPE)"},
        CrashCase{"RaisedSigill", {"raise", std::to_string(SIGILL)}, "fatal signal 4 (SIGILL)"}),
    testsupport::CaseName);

TEST(Wrapper, ReportStartsALineAfterOutputThatEndedMidLine) {
  const Outcome o = RunProgram(kProg, {"stderr", "no line end", "segv"});
  const std::string report = HandlerReport(o.out);
  EXPECT_THAT(report, StartsWith(kMarker));
  // Here the reporter's '\n' ends the child's unfinished line and is therefore kept, whereas
  // CrashTest sees it dropped.
  EXPECT_EQ(o.err, "no line end\n" + report);
}

TEST(Wrapper, ArgumentsAndEnvironmentReachTheChildWithoutMarker) {
  TempDir dir;
  const std::string file = dir / "report";
  // The exit step ends the child before the last three arguments could be taken for steps. They
  // are there only to show that an empty argument, one with a space and one that looks like an
  // option arrive unchanged.
  const std::vector<std::string> args = {kProg, "report", file,        "exit",
                                         "0",   "",       "two words", "--flag"};
  const std::vector<std::string> env = {"B=two words", "A=1", "EMPTY="};
  const Outcome o = RunProgram({.argv = args, .env = env});
  EXPECT_EQ(o.out, "status 0\n");
  const std::string report = ReadFile(file);
  std::vector<std::string> expectedArgs = args;
  // Only argv[0] is expected to differ: the child gets the resolved path of the executable file,
  // not the text the parent was started with.
  expectedArgs[0] = std::filesystem::canonical(kProg).string();
  EXPECT_EQ(LinesStartingWith(report, "arg "), expectedArgs);
  // The lists are compared whole and in order, so a marker variable visible to the child, a lost
  // empty value or a sorted environment would all fail.
  EXPECT_EQ(LinesStartingWith(report, "env "), env);
}

TEST(Wrapper, InheritedMarkerOfAnotherValueIsReplaced) {
  TempDir dir;
  const std::string file = dir / "report";
  const std::vector<std::string> env = {std::string(kChildMarkerName) + "=other", "A=1"};
  const Outcome o = RunProgram({.argv = {kProg, "report", file}, .env = env});
  // A process that took itself for the child would run the steps and print no status line, so this
  // line shows that "other" did not count as the marker.
  EXPECT_EQ(o.out, "status 0\n");
  EXPECT_EQ(LinesStartingWith(ReadFile(file), "env "), std::vector<std::string>{"A=1"});
}

// Whoever starts the program may leave signals ignored or blocked. The child keeps both
// as it found them, except that the signals whose crash it reports are unblocked: a
// blocked SIGSEGV would otherwise kill it without a report.
TEST(Wrapper, ChildKeepsInheritedSignalStateButUnblocksTheReportedSignals) {
  TempDir dir;
  const std::string file = dir / "report";
  const Outcome o = RunProgram({.argv = {kProg, "report", file}, .beforeExec = [] {
                                  ::signal(SIGHUP, SIG_IGN);
                                  ::signal(SIGUSR2, SIG_IGN);
                                  // The signal mask and ignored dispositions survive exec, so the
                                  // program starts with what is set here.
                                  sigset_t blocked;
                                  sigemptyset(&blocked);
                                  // SIGUSR1 is the odd one out: no crash is reported for it, so it
                                  // alone must still be blocked in the child.
                                  for (int sig : {SIGILL, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV}) {
                                    sigaddset(&blocked, sig);
                                  }
                                  ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
                                }});
  EXPECT_EQ(o.out, "status 0\n");
  const std::string report = ReadFile(file);
  // The relay puts handlers on ignored signals too, and exec resets a caught signal to its
  // default. The child finds these two ignored only because RestoreIgnoredInChild sets SIG_IGN
  // again before exec. On Linux the line reads "1 12".
  EXPECT_EQ(LinesStartingWith(report, "ignored "),
            std::vector<std::string>{std::to_string(SIGHUP) + " " + std::to_string(SIGUSR2)});
  EXPECT_EQ(LinesStartingWith(report, "blocked "),
            std::vector<std::string>{std::to_string(SIGUSR1)});
}

TEST(Wrapper, StandardDescriptorsAreHandedOnAsThreeToFive) {
  TempDir dir;
  const std::string input = dir.Write("input", "input\n");
  const std::string file = dir / "report";
  const Outcome o = RunProgram({.argv = {kProg, "report", file}, .stdinPath = input});
  EXPECT_EQ(o.out, "status 0\n");
  const std::vector<std::string> fds = LinesStartingWith(ReadFile(file), "fd ");
  // Exactly six: a descriptor leaked into the child, such as another pipe end, would add a line.
  // The test must stop here on a mismatch because the entries are indexed below.
  ASSERT_EQ(fds.size(), 6u);
  EXPECT_EQ(fds[0], "0 " + input);
  EXPECT_EQ(fds[3], "3 " + input);
  EXPECT_THAT(fds[1], StartsWith("1 pipe:"));
  // substr(2) cuts off the descriptor number and the space, so "1 pipe:[N]" must reappear as "4
  // pipe:[N]" with the same N.
  EXPECT_EQ(fds[4], "4 " + fds[1].substr(2));
  EXPECT_THAT(fds[2], StartsWith("2 pipe:"));
  EXPECT_THAT(fds[5], StartsWith("5 pipe:"));
  EXPECT_NE(fds[2].substr(2), fds[5].substr(2)) << "the child's stderr is the wrapper's pipe";
}

TEST(Wrapper, InterruptAndTerminationReachTheChildAndLeaveTheParent) {
  TempDir dir;
  const std::string log = dir / "signals";
  Subprocess parent({.argv = {kProg, "await-signals", log, "exit", "7"}});
  // Until the log says "ready" the child may not yet be waiting for signals, and an early one
  // could end it.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log) == "ready\n"; }));
  ::kill(parent.pid(), SIGINT);
  // Waiting for the first signal to be logged fixes the order: signals pending together need not
  // be taken in the order they were sent.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log) == "ready\nSIGINT\n"; }));
  ::kill(parent.pid(), SIGTERM);
  ASSERT_TRUE(parent.Wait());
  EXPECT_EQ(ReadFile(log), "ready\nSIGINT\nSIGTERM\n");
  // The parent got both signals itself, yet it ended by returning from main and not by a signal.
  EXPECT_TRUE(parent.exited);
  EXPECT_EQ(parent.out, "status 7\n");
}

TEST(Wrapper, OtherSignalsAreHandedOnToo) {
  TempDir dir;
  const std::string log = dir / "signals";
  Subprocess parent({.argv = {kProg, "await-signals", log}});
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log) == "ready\n"; }));
  ::kill(parent.pid(), SIGUSR1);  // ends the child, which leaves it at its default
  ASSERT_TRUE(parent.Wait());
  // SIGUSR1 would by default have killed the parent as well; the relay's handler caught it and
  // passed it on.
  EXPECT_TRUE(parent.exited);
  EXPECT_EQ(parent.out, "status -1\n");
}

TEST(Wrapper, ChildThatCannotBeForkedIsAFailure) {
  // Root has no process limit; the account given up for must reach the program.
  const testsupport::StagedProgram prog(kProg);
  // A non-empty text is the reason why the other account cannot reach the program, and becomes the
  // skip message.
  if (!prog.unreachable().empty()) GTEST_SKIP() << prog.unreachable();
  // The leak checker needs a process of its own at exit, which the limit forbids.
  std::vector<std::string> env = {"ASAN_OPTIONS=detect_leaks=0"};
  const Outcome o = RunProgram({.argv = {prog.path()},
                                .env = env,
                                .beforeExec = testsupport::GiveUpRootAndForbidNewProcesses});
  // Only the start is compared, because the system's own error text follows "fork: ".
  EXPECT_THAT(o.out, StartsWith("status 1\nerror crashwrap: child cannot be started: fork: "));
  EXPECT_EQ(o.exitStatus, 0);
}

TEST(Wrapper, ChildThatCannotBeExecutedIsAFailure) {
  TempDir dir;
  const std::string copy = dir / "prog";
  // The program takes the execute permission from its own file, so it must work on a copy; done to
  // kProg it would break the tests that run later.
  std::filesystem::copy_file(kProg, copy);
  const Outcome o = RunProgram(
      {.argv = {copy, "report", dir / "child"}, .env = {{"CRASHWRAP_TESTPROG_NOEXEC_SELF=1"}}});
  // Mode 0644 leaves no execute bit at all, which stops root too, so the result does not depend on
  // the account.
  EXPECT_EQ(o.out, "status 1\nerror crashwrap: child cannot be started: " + copy +
                       ": permission denied\n");
  // The report step would have created this file, so its absence shows that no child ran the
  // steps.
  EXPECT_FALSE(std::filesystem::exists(dir / "child"));
}

TEST(Wrapper, UnnameableOwnExecutableIsAFailure) {
  TempDir dir;
  // Gives an open descriptor of the directory that holds the copy, since the directory cannot be
  // reached by its full path.
  const int deep = testsupport::CopyToUnnameablePath(kProg, dir.path(), "prog");
  ASSERT_GE(deep, 0);
  const Outcome o = RunProgram({.argv = {"./prog"}, .beforeExec = [deep] {
                                  // The relative "./prog" works only from that directory. On
                                  // failure _exit leaves at once, without running the exit
                                  // handlers or flushing the buffers inherited from the test
                                  // process.
                                  if (::fchdir(deep) != 0) ::_exit(125);
                                }});
  ::close(deep);
  // The status is -1 here, not the 1 of a child that could not be started.
  EXPECT_EQ(o.out,
            "status -1\nerror crashwrap: cannot determine the own executable file: "
            "file name too long\n");
  EXPECT_EQ(o.exitStatus, 0);
}

}  // namespace
}  // namespace crashwrap
