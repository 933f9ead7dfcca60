// End-to-end tests of build/bin/stopper: the program is started with a chosen
// argv[0], and its standard output, error stream and exit status are
// compared exactly. Signal delivery is checked on real child processes.
//
// Every argument vector that a faulty build could turn into kill(0, SIGINT) or
// kill(-1, SIGINT) (or into the pid of some unrelated process) runs only inside
// a fresh PID namespace, beside sentinels that must survive (stopper_ns_driver).
// That needs root; without it those cases are skipped with the reason.
// Every run also starts in a session of its own, so that even a stray kill(0)
// outside a namespace reaches nothing but the program itself.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/account.h"
#include "testsupport/child.h"
#include "testsupport/files.h"
#include "testsupport/program.h"
#include "testsupport/sleeper.h"
#include "testsupport/subprocess.h"
#include "testsupport/tempdir.h"

namespace {

namespace fs = std::filesystem;

const std::string kStopper = STOPPER_BIN;   // absolute path of build/bin/stopper
const std::string kDriver = NS_DRIVER_BIN;  // absolute path of stopper_ns_driver
const std::string kFaulty = FAULTY_BIN;     // absolute path of stopper_faulty
const std::string kUsageOut = "사용법: insert pid\n";

struct Outcome {
  std::string out;
  std::string err;
  std::string verdict;  // namespace runs only
  int status = -1;      // exit status, or 128 + signal
};

struct Launch {
  std::string argv0;
  std::vector<std::string> args{};
  std::string cwd{};   // where the program starts; empty: unchanged
  std::string path{};  // what is executed; empty: kStopper
  bool inNamespace = false;
  bool unprivileged = false;  // give up root before exec (testsupport::GiveUpRoot)
  // Standard output and error on a pipe whose reader is already gone, with
  // SIGPIPE at its default: every write fails, as after `stopper | head -c0`.
  bool closedOutput = false;
};

Outcome Start(const Launch& l) {
  const std::string path = l.path.empty() ? kStopper : l.path;
  const testsupport::TempDir dir;  // where the namespace's driver leaves its verdict
  const std::string verdict = dir / "verdict";
  testsupport::SpawnOptions options;
  if (l.inNamespace) {
    options.argv = {
        "/usr/bin/env", "unshare", "--pid", "--fork",
        "--mount-proc", kDriver,   verdict, l.cwd.empty() ? fs::current_path().string() : l.cwd,
        path,           l.argv0};
  } else {
    options.argv = {l.argv0};
    options.program = path;
  }
  options.argv.insert(options.argv.end(), l.args.begin(), l.args.end());
  options.beforeExec = [&l] {
    // A session of its own: even a stray kill(0) reaches nothing of the test run.
    setsid();
    signal(SIGINT, SIG_DFL);
    if (l.closedOutput && !testsupport::LoseOutput()) _exit(123);
    if (l.inNamespace) return;  // the driver changes the directory
    if (!l.cwd.empty() && chdir(l.cwd.c_str()) != 0) _exit(125);
    if (l.unprivileged && !testsupport::GiveUpRoot()) _exit(124);
  };
  const testsupport::Outcome run = testsupport::RunProgram(options);
  return {run.out, run.err, testsupport::ReadFile(verdict),
          run.exited ? run.exitStatus : 128 + run.termSignal};
}

// Whether fresh PID namespaces with their own /proc can be made here; the
// reason when not. Root alone is not enough: unshare --mount-proc makes the
// mounts private first, which a plain chroot (where / is no mount point)
// refuses, and a container may forbid new namespaces. So it is tried once,
// and what unshare said is the reason.
std::string NamespaceUnavailable() {
  static const std::string why = []() -> std::string {
    if (geteuid() != 0) return "needs root for unshare --pid --fork --mount-proc";
    const testsupport::Outcome probe = testsupport::RunProgram(
        {.argv = {"/usr/bin/env", "unshare", "--pid", "--fork", "--mount-proc", "/bin/true"}});
    if (probe.exited && probe.exitStatus == 0) return "";
    std::string said = probe.err.substr(0, probe.err.find('\n'));
    if (said.find("propagation") != std::string::npos)
      said += " (/ is not a mount point, as in a plain chroot)";
    return "cannot make a PID namespace with its own /proc: " +
           (said.empty() ? "unshare exited " + std::to_string(probe.exitStatus) : said);
  }();
  return why;
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// ---------------------------------------------------------------------------
// The table. In `err`, {0} stands for argv[0] as invoked.

struct Case {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
  // Safe to run outside a PID namespace even with a faulty build: no argument
  // that a sloppy number reader could turn into 0, -1 or some live pid.
  bool safe_outside;
};

std::string Invalid(const std::string& quoted, const std::string& reason) {
  return "stopper: invalid pid " + quoted + ": " + reason + "; no signal sent\n";
}
const std::string kNotNumber = "not a decimal number";
const std::string kNotPositive = "a process id must be positive";
const std::string kTooBig = "beyond the largest process id 2147483647";

const std::vector<Case>& Table() {
  static const std::vector<Case> rows = {
      // No process id: the usage line on standard output.
      {{}, kUsageOut, "", 0, true},
      {{"--"}, kUsageOut, "", 0, true},
      // Help, with one or two dashes, with a value, before a pid.
      {{"-h"}, "", "Usage of {0}:\n", 0, true},
      {{"--h"}, "", "Usage of {0}:\n", 0, true},
      {{"-help"}, "", "Usage of {0}:\n", 0, true},
      {{"--help"}, "", "Usage of {0}:\n", 0, true},
      {{"-h=1"}, "", "Usage of {0}:\n", 0, true},
      {{"--help=yes"}, "", "Usage of {0}:\n", 0, true},
      {{"-h", "-x"}, "", "Usage of {0}:\n", 0, true},
      {{"-h", "42"}, "", "Usage of {0}:\n", 0, false},
      // Undefined options, negative numbers among them.
      {{"-x"}, "", "flag provided but not defined: -x\nUsage of {0}:\n", 2, true},
      {{"--verbose=1"}, "", "flag provided but not defined: -verbose\nUsage of {0}:\n", 2, true},
      {{"-H"}, "", "flag provided but not defined: -H\nUsage of {0}:\n", 2, true},
      {{"-x", "-h"}, "", "flag provided but not defined: -x\nUsage of {0}:\n", 2, true},
      {{"-5"}, "", "flag provided but not defined: -5\nUsage of {0}:\n", 2, false},
      {{"--5"}, "", "flag provided but not defined: -5\nUsage of {0}:\n", 2, false},
      {{"-1"}, "", "flag provided but not defined: -1\nUsage of {0}:\n", 2, false},
      {{"-0"}, "", "flag provided but not defined: -0\nUsage of {0}:\n", 2, false},
      {{"-5=7"}, "", "flag provided but not defined: -5\nUsage of {0}:\n", 2, false},
      {{"-5", "42"}, "", "flag provided but not defined: -5\nUsage of {0}:\n", 2, false},
      // Bad syntax.
      {{"---"}, "", "bad flag syntax: ---\nUsage of {0}:\n", 2, true},
      {{"---x"}, "", "bad flag syntax: ---x\nUsage of {0}:\n", 2, true},
      {{"-=x"}, "", "bad flag syntax: -=x\nUsage of {0}:\n", 2, true},
      {{"--=h"}, "", "bad flag syntax: --=h\nUsage of {0}:\n", 2, true},
      {{"---1"}, "", "bad flag syntax: ---1\nUsage of {0}:\n", 2, false},
      // A pid that no process can have (pid_max is at most 2^22): kill fails.
      {{"2147483647"}, "", "stopper: cannot interrupt pid 2147483647: no such process\n", 1, true},
      {{"--", "+2147483647"},
       "",
       "stopper: cannot interrupt pid 2147483647: no such process\n",
       1,
       true},
      // Not a process id: no signal, one line naming the argument, status 2.
      {{"0"}, "", Invalid("\"0\"", kNotPositive), 2, false},
      {{"+0"}, "", Invalid("\"+0\"", kNotPositive), 2, false},
      {{"00"}, "", Invalid("\"00\"", kNotPositive), 2, false},
      {{"--", "0"}, "", Invalid("\"0\"", kNotPositive), 2, false},
      {{"--", "-1"}, "", Invalid("\"-1\"", kNotPositive), 2, false},
      {{"--", "-0"}, "", Invalid("\"-0\"", kNotPositive), 2, false},
      {{"--", "-42"}, "", Invalid("\"-42\"", kNotPositive), 2, false},
      {{"--", "-2147483648"}, "", Invalid("\"-2147483648\"", kNotPositive), 2, false},
      {{"-"}, "", Invalid("\"-\"", kNotNumber), 2, false},
      {{"-", "42"}, "", Invalid("\"-\"", kNotNumber), 2, false},
      {{"--", "-"}, "", Invalid("\"-\"", kNotNumber), 2, false},
      {{"+"}, "", Invalid("\"+\"", kNotNumber), 2, false},
      {{""}, "", Invalid("\"\"", kNotNumber), 2, false},
      {{" "}, "", Invalid("\" \"", kNotNumber), 2, false},
      {{" 1"}, "", Invalid("\" 1\"", kNotNumber), 2, false},
      {{"1 "}, "", Invalid("\"1 \"", kNotNumber), 2, false},
      {{"1\n"}, "", Invalid("\"1\\n\"", kNotNumber), 2, false},
      {{"abc"}, "", Invalid("\"abc\"", kNotNumber), 2, false},
      {{"abc", "1"}, "", Invalid("\"abc\"", kNotNumber), 2, false},
      {{"1abc"}, "", Invalid("\"1abc\"", kNotNumber), 2, false},
      {{"0x1"}, "", Invalid("\"0x1\"", kNotNumber), 2, false},
      {{"++1"}, "", Invalid("\"++1\"", kNotNumber), 2, false},
      {{"say \"hi\""}, "", Invalid("\"say \\\"hi\\\"\"", kNotNumber), 2, false},
      {{"2147483648"}, "", Invalid("\"2147483648\"", kTooBig), 2, false},
      {{"4294967295"}, "", Invalid("\"4294967295\"", kTooBig), 2, false},  // -1 in 32 bits
      {{"4294967296"}, "", Invalid("\"4294967296\"", kTooBig), 2, false},  // 0
      {{"4294967297"}, "", Invalid("\"4294967297\"", kTooBig), 2, false},  // 1
      {{"4294967298"}, "", Invalid("\"4294967298\"", kTooBig), 2, false},  // 2
      {{"18446744073709551615"}, "", Invalid("\"18446744073709551615\"", kTooBig), 2, false},
      {{"18446744073709551617"}, "", Invalid("\"18446744073709551617\"", kTooBig), 2, false},
  };
  return rows;
}

std::string Describe(const Launch& l) {
  std::string s = "argv0=\"" + l.argv0 + "\" cwd=\"" + l.cwd + "\" args=[";
  for (const std::string& a : l.args) s += "\"" + a + "\" ";
  return s + "]";
}

// The ways of naming the program: absolute path, relative paths, bare name.
struct Naming {
  std::string argv0;
  std::string cwd;
};

std::vector<Naming> Namings() {
  const fs::path bin = fs::path(kStopper).parent_path();
  const fs::path build = bin.parent_path();
  const std::string rel = fs::relative(kStopper, build).string();  // "bin/stopper"
  return {
      {kStopper, "/"},
      {rel, build.string()},
      {"./stopper", bin.string()},
      {"stopper", "/"},
  };
}

void CheckRow(const Case& row, const Naming& n, bool inNamespace) {
  const Launch l{.argv0 = n.argv0, .args = row.args, .cwd = n.cwd, .inNamespace = inNamespace};
  SCOPED_TRACE(Describe(l));
  const Outcome o = Start(l);
  EXPECT_EQ(o.out, row.out);
  EXPECT_EQ(o.err, ReplaceAll(row.err, "{0}", n.argv0));
  EXPECT_EQ(o.status, row.status);
  if (inNamespace) {
    EXPECT_EQ(o.verdict, "group=survived other=survived init=untouched\n");
  }
}

TEST(StopperTable, RelativeArgv0IsARealRelativePath) {
  // The relative namings only mean something if the path resolves from cwd.
  for (const Naming& n : Namings()) {
    if (n.argv0.find('/') == std::string::npos || n.argv0[0] == '/') continue;
    EXPECT_TRUE(fs::equivalent(fs::path(n.cwd) / n.argv0, kStopper)) << n.argv0;
  }
}

TEST(StopperTable, SafeRowsOutsideANamespace) {
  for (const Case& row : Table()) {
    if (!row.safe_outside) continue;
    for (const Naming& n : Namings()) CheckRow(row, n, false);
  }
}

TEST(StopperTable, EveryRowInAPidNamespace) {
  if (const std::string why = NamespaceUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::vector<Naming> namings = Namings();
  for (const Case& row : Table()) {
    // Every row with the absolute name, and with each other naming in turn.
    CheckRow(row, namings[0], true);
    CheckRow(row, namings[1 + (&row - Table().data()) % (namings.size() - 1)], true);
  }
}

TEST(StopperNamespace, DriverCatchesAStrayGroupOrBroadcastSignal) {
  // The harness itself: a sender that reads numbers sloppily (stopper_faulty)
  // and so does kill(0), kill(-1), kill(1) or kill(2) must be caught.
  if (const std::string why = NamespaceUnavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Stray {
    std::string arg;
    std::string verdict;
  };
  const std::vector<Stray> strays = {
      {"abc", "group=interrupted other=survived init=interrupted\n"},          // kill(0)
      {"4294967296", "group=interrupted other=survived init=interrupted\n"},   // kill(0)
      {"4294967295", "group=interrupted other=interrupted init=untouched\n"},  // kill(-1)
      {"4294967297", "group=survived other=survived init=interrupted\n"},      // kill(1)
      {"4294967298", "group=interrupted other=survived init=untouched\n"},     // kill(2)
  };
  for (const Stray& s : strays) {
    SCOPED_TRACE(s.arg);
    const Outcome o = Start(
        {.argv0 = "stopper", .args = {s.arg}, .cwd = "/", .path = kFaulty, .inNamespace = true});
    EXPECT_EQ(o.verdict, s.verdict) << o.err;
  }
  // And a harmless program leaves everything alone.
  const Outcome o = Start({.argv0 = "true", .cwd = "/", .path = "/bin/true", .inNamespace = true});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.verdict, "group=survived other=survived init=untouched\n");
}

// ---------------------------------------------------------------------------
// Signal delivery on real processes.

// A target: a sleeping child in a process group of its own, with SIGINT at its
// default, so that a SIGINT that reaches it ends it.
struct Target : testsupport::Sleeper {
  Target() : Sleeper({.ownProcessGroup = true}) {}
};

TEST(StopperSignal, FirstPidIsInterruptedSecondIsNot) {
  Target first, second;
  ASSERT_GT(first.pid(), 0);
  ASSERT_GT(second.pid(), 0);
  const Outcome o = Start({.argv0 = kStopper, .args = {first.id(), second.id()}});
  EXPECT_EQ(o.out, "kill pid\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(first.EndingSignal(), SIGINT);
  EXPECT_EQ(second.EndingSignal(), SIGTERM);
}

TEST(StopperSignal, DoubleDashThenPid) {
  Target t;
  const Outcome o = Start({.argv0 = "stopper", .args = {"--", t.id()}});
  EXPECT_EQ(o.out, "kill pid\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(t.EndingSignal(), SIGINT);
}

TEST(StopperSignal, PlusSignAndLeadingZeros) {
  Target t;
  const Outcome o = Start({.argv0 = "./bin/stopper", .args = {"+000" + t.id(), "junk"}});
  EXPECT_EQ(o.out, "kill pid\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(t.EndingSignal(), SIGINT);
}

TEST(StopperSignal, OptionsBeforeThePidSendNothing) {
  Target t;
  const std::vector<std::vector<std::string>> cases = {
      {"-h", t.id()}, {"--help", t.id()}, {"-x", t.id()}, {"---", t.id()}};
  // ("-" then a pid is in the table: it runs in a PID namespace only.)
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    const Outcome o = Start({.argv0 = "stopper", .args = args});
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err, "");
  }
  EXPECT_EQ(t.EndingSignal(), SIGTERM);
}

TEST(StopperSignal, ClosedOutputDoesNotEndTheProgramEarly) {
  // Every line fails to reach its reader; the program still does its job and
  // ends with the status it would have had.
  Target t;
  const Outcome sent = Start({.argv0 = kStopper, .args = {t.id()}, .closedOutput = true});
  EXPECT_EQ(sent.status, 0) << "128 + 13 is death by SIGPIPE";
  EXPECT_EQ(t.EndingSignal(), SIGINT);

  struct Row {
    std::vector<std::string> args;
    int status;
  } rows[] = {{{}, 0}, {{"-h"}, 0}, {{"-x"}, 2}, {{"abc"}, 2}, {{"2147483647"}, 1}};
  for (const Row& c : rows) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(Start({.argv0 = kStopper, .args = c.args, .closedOutput = true}).status, c.status);
  }
}

TEST(StopperSignal, PidThatDoesNotExist) {
  // A child that has ended and been reaped: its pid names no process now
  // (pids are handed out in rising order, so it is not reused this soon).
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  const std::string id = std::to_string(gone);
  const Outcome o = Start({.argv0 = kStopper, .args = {id}});
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "stopper: cannot interrupt pid " + id + ": no such process\n");
  EXPECT_EQ(o.status, 1);
}

TEST(StopperSignal, PermissionDenied) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run stopper as another user";
  Target t;  // owned by root
  const testsupport::StagedProgram stopper(kStopper);
  if (!stopper.unreachable().empty()) GTEST_SKIP() << stopper.unreachable();
  const Outcome o = Start({.argv0 = "stopper",
                           .args = {t.id()},
                           .cwd = "/",
                           .path = stopper.path(),
                           .unprivileged = true});
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "stopper: cannot interrupt pid " + t.id() + ": operation not permitted\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(t.EndingSignal(), SIGTERM);
}

}  // namespace
