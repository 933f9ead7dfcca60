// Unit tests of stopper's logic with a fake signal sender: every argument
// vector here runs without sending any real signal.
#include "stopper/stopper.h"

#include "sysio/text.h"

#include <cerrno>
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace stopper {
namespace {

// Stands in for the outside world: records each signal request and collects both output streams as
// text. Use a fresh one per case, since the records only accumulate.
struct Fake {
  std::vector<std::pair<pid_t, int>> kills;
  std::string out;
  std::string err;
  // What the fake kill returns: 0 for success, otherwise an errno value such as ESRCH.
  int killResult = 0;

  // The callbacks capture this object by pointer, so the returned Io must not outlive the Fake or
  // be used after it is moved.
  Io MakeIo() {
    Io io;
    io.kill = [this](pid_t pid, int sig) {
      // Recorded before the result is returned, so a failed attempt shows up in kills too.
      kills.emplace_back(pid, sig);
      return killResult;
    };
    // Adds the line end that Io leaves to its implementation; expected texts therefore end in a
    // newline that kUsageLine and kKillLine lack.
    io.out = [this](std::string_view line) { (out += line) += '\n'; };
    io.err = [this](std::string_view line) { (err += line) += '\n'; };
    return io;
  }

  int Run(std::vector<std::string> args, const std::string& argv0 = "stopper") {
    // Holds pointers into argv0 and args, both of which stay alive until the call below has
    // returned.
    std::vector<const char*> argv{argv0.c_str()};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    // The closing null is not counted: for args {"42", "77"} the vector has four entries and argc
    // is 3.
    return stopper::Run(static_cast<int>(argv.size() - 1), argv.data(), MakeIo());
  }
};

TEST(StopperParsePid, Accepted) {
  // The zero-padded entry shows that the value decides, not the number of digits.
  const std::vector<std::pair<std::string, pid_t>> ok = {
      {"1", 1},
      {"42", 42},
      {"+42", 42},
      {"007", 7},
      {"+0001", 1},
      {"2147483647", 2147483647},
      {"+2147483647", 2147483647},
      {"0000000000000000000002147483647", 2147483647},
  };
  for (const auto& [text, pid] : ok) {
    SCOPED_TRACE(text);
    const sysio::Result<pid_t> p = ParsePid(text);
    // Must stop the test on failure, because the next line reads the value.
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(*p, pid);
  }
}

TEST(StopperParsePid, Rejected) {
  const std::string kNotNumber = "not a decimal number";
  const std::string kNotPositive = "a process id must be positive";
  const std::string kOutOfRange = "beyond the largest process id 2147483647";
  // The groups follow the order of the checks in ParsePid: malformed text first, then zero and
  // negatives of whatever size, then values that are too large. The last group takes two routes to
  // one message: 2147483648 to 4294967297 fit in 64 bits and fail the comparison with the limit,
  // while 18446744073709551615 and above do not fit and fail in the decimal parser. The string
  // with an embedded NUL is given its length of 3, as it would otherwise be cut to a valid "4".
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", kNotNumber},
      {"+", kNotNumber},
      {"-", kNotNumber},
      {"++1", kNotNumber},
      {"+-1", kNotNumber},
      {"-+1", kNotNumber},
      {"abc", kNotNumber},
      {"42abc", kNotNumber},
      {"4 2", kNotNumber},
      {" 42", kNotNumber},
      {"42 ", kNotNumber},
      {"42\n", kNotNumber},
      {"\t42", kNotNumber},
      {"0x10", kNotNumber},
      {"1e3", kNotNumber},
      {"1_000", kNotNumber},
      {"4.2", kNotNumber},
      {"\xd9\xa4", kNotNumber},  // ARABIC-INDIC DIGIT FOUR
      {std::string("4\0"
                   "2",
                   3),
       kNotNumber},
      {"0", kNotPositive},
      {"+0", kNotPositive},
      {"00", kNotPositive},
      {"-0", kNotPositive},
      {"-1", kNotPositive},
      {"-42", kNotPositive},
      {"-2147483648", kNotPositive},
      {"-99999999999999999999", kNotPositive},
      {"2147483648", kOutOfRange},
      {"4294967295", kOutOfRange},  // -1 if truncated to 32 bits
      {"4294967296", kOutOfRange},  // 0 if truncated
      {"4294967297", kOutOfRange},  // 1 if truncated
      {"18446744073709551615", kOutOfRange},
      {"18446744073709551616", kOutOfRange},
      {"99999999999999999999999999999999999999", kOutOfRange},
      {"+2147483648", kOutOfRange},
  };
  for (const auto& [text, why] : bad) {
    // Quoted so that control bytes and an empty text stay visible in a failure message.
    SCOPED_TRACE(sysio::Quote(text));
    const sysio::Result<pid_t> p = ParsePid(text);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), why);
  }
}

TEST(StopperLines, Texts) {
  // The reason comes from ParsePid itself, so the wording of both functions is checked as one
  // line.
  EXPECT_EQ(InvalidPidLine("abc", ParsePid("abc").error()),
            "stopper: invalid pid \"abc\": not a decimal number; no signal sent");
  EXPECT_EQ(InvalidPidLine("0", ParsePid("0").error()),
            "stopper: invalid pid \"0\": a process id must be positive; no signal sent");
  EXPECT_EQ(InvalidPidLine("4294967297", ParsePid("4294967297").error()),
            "stopper: invalid pid \"4294967297\": beyond the largest process id 2147483647; "
            "no signal sent");
  EXPECT_EQ(KillFailedLine(42, ESRCH), "stopper: cannot interrupt pid 42: no such process");
  // The formatter takes any id; Run itself turns pid 1 away earlier, with the line checked next.
  EXPECT_EQ(KillFailedLine(1, EPERM), "stopper: cannot interrupt pid 1: operation not permitted");
  EXPECT_EQ(InitRefusedLine(),
            "stopper: will not interrupt pid 1: it is the init process, which takes an interrupt "
            "as the request to reboot the host; no signal sent");
}

// What Run does with an argument vector: status, both streams, signals sent.
TEST(StopperRun, ArgumentVectors) {
  using Kills = std::vector<std::pair<pid_t, int>>;
  // One command line with its expected results. The defaults describe a successful run that prints
  // nothing and signals nobody, so each entry names only what differs.
  struct Case {
    const char* name = "";
    std::vector<std::string> args{};
    std::string argv0 = "stopper";
    // An input, not an expectation: the errno value that the fake signal sender returns.
    int killResult = 0;
    int status = 0;
    std::string out{};
    std::string err{};
    Kills kills{};
  };
  const std::string usage = "사용법: insert pid\n";
  // The version and help entries carry a pid as well, to show that it is not signalled. The argv0
  // values with a path show that flag messages use the name the program was called by, while the
  // lines about pids say "stopper".
  const Case cases[] = {
      {.name = "no argument", .args = {}, .out = usage},
      {.name = "double dash alone", .args = {"--"}, .out = usage},
      {.name = "only the first pid",
       .args = {"42", "77"},
       .out = "kill pid\n",
       .kills = {{42, SIGINT}}},
      {.name = "double dash then pid",
       .args = {"--", "+42", "-1"},
       .out = "kill pid\n",
       .kills = {{42, SIGINT}}},
      {.name = "no such process",
       .args = {"2147483647"},
       .killResult = ESRCH,
       .status = 1,
       .err = "stopper: cannot interrupt pid 2147483647: no such process\n",
       .kills = {{2147483647, SIGINT}}},
      {.name = "not permitted",
       .args = {"+0002"},
       .killResult = EPERM,
       .status = 1,
       .err = "stopper: cannot interrupt pid 2: operation not permitted\n",
       .kills = {{2, SIGINT}}},
      {.name = "process 1, however written",
       .args = {"+0001", "42"},
       .status = 2,
       .err = InitRefusedLine() + "\n"},
      {.name = "process 1 after a double dash",
       .args = {"--", "1"},
       .status = 2,
       .err = InitRefusedLine() + "\n"},
      {.name = "version before anything else",
       .args = {"--version", "42"},
       .out = "stopper (teskov) " TESKOV_VERSION "\n"},
      {.name = "undefined option",
       .args = {"-5"},
       .argv0 = "/opt/bin/stopper",
       .status = 2,
       .err = "flag provided but not defined: -5\nUsage of /opt/bin/stopper:\n"},
      {.name = "help before a pid",
       .args = {"-h", "42"},
       .argv0 = "./stopper",
       .err = "Usage of ./stopper:\n"},
      {.name = "bad flag syntax",
       .args = {"---1"},
       .status = 2,
       .err = "bad flag syntax: ---1\nUsage of stopper:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake f;
    f.killResult = c.killResult;
    EXPECT_EQ(f.Run(c.args, c.argv0), c.status);
    EXPECT_EQ(f.out, c.out);
    EXPECT_EQ(f.err, c.err);
    // Entries without kills expect an empty list, so every refusal also proves that no signal was
    // requested.
    EXPECT_EQ(f.kills, c.kills);
  }
}

TEST(StopperRun, EmptyArgumentVectorPrintsUsage) {
  Fake f;
  const char* argv[] = {nullptr};
  // With argc 0 the program name falls back to "stopper" and argv[0] is not read.
  EXPECT_EQ(stopper::Run(0, argv, f.MakeIo()), 0);
  EXPECT_EQ(f.out, "사용법: insert pid\n");
  EXPECT_TRUE(f.kills.empty());
}

TEST(StopperRun, InvalidPidsSendNothing) {
  // Negative ids follow "--" because a leading dash would otherwise make them flags, as "-5" is
  // above; a lone "-" is passed on as an argument. In {"-", "42"} and {"abc", "42"} the valid
  // second argument must not be used in place of the bad first one.
  const std::vector<std::vector<std::string>> cases = {
      {"0"},          {"+0"},         {"00"},         {"-"},        {"abc"},       {""},
      {" "},          {" 1"},         {"--", "-1"},   {"--", "-0"}, {"--", "-42"}, {"4294967295"},
      {"4294967296"}, {"4294967297"}, {"2147483648"}, {"-", "42"},  {"abc", "42"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    Fake f;
    EXPECT_EQ(f.Run(args), 2);
    EXPECT_EQ(f.out, "");
    EXPECT_TRUE(f.kills.empty());
    // Exactly one line on the error stream, naming the argument.
    const std::string& first = args[0] == "--" ? args[1] : args[0];
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(f.err.rfind("stopper: invalid pid " + sysio::Quote(first) + ": ", 0), 0u) << f.err;
    // The first line end must be the last character. For an empty text both sides would be equal
    // (npos), so it is the prefix test above that catches missing output.
    EXPECT_EQ(f.err.find('\n'), f.err.size() - 1);
  }
}

TEST(StopperSystemIo, RefusesGroupBroadcastAndInitIds) {
  const Io io = SystemIo();
  // These never reach kill(2); were they to, -1 would be every process.
  EXPECT_EQ(io.kill(0, 0), EINVAL);
  // The guard answers with EINVAL by itself, so these results do not depend on the privileges of
  // the test run.
  EXPECT_EQ(io.kill(-1, 0), EINVAL);
  EXPECT_EQ(io.kill(1, 0), EINVAL);
  // Shows that an id above 1 passes the guard and that success is reported as 0.
  EXPECT_EQ(io.kill(getpid(), 0), 0);  // signal 0: a probe, nothing is sent
}

}  // namespace
}  // namespace stopper
