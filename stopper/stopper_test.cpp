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

struct Fake {
  std::vector<std::pair<pid_t, int>> kills;
  std::string out;
  std::string err;
  int killResult = 0;

  Io MakeIo() {
    Io io;
    io.kill = [this](pid_t pid, int sig) {
      kills.emplace_back(pid, sig);
      return killResult;
    };
    io.out = [this](std::string_view line) { (out += line) += '\n'; };
    io.err = [this](std::string_view line) { (err += line) += '\n'; };
    return io;
  }

  int Run(std::vector<std::string> args, const std::string& argv0 = "stopper") {
    std::vector<const char*> argv{argv0.c_str()};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return stopper::Run(static_cast<int>(argv.size() - 1), argv.data(), MakeIo());
  }
};

TEST(StopperParsePid, Accepted) {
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
    const PidParse p = ParsePid(text);
    EXPECT_EQ(p.error, PidError::kNone);
    EXPECT_EQ(p.pid, pid);
  }
}

TEST(StopperParsePid, Rejected) {
  const std::vector<std::pair<std::string, PidError>> bad = {
      {"", PidError::kNotNumber},
      {"+", PidError::kNotNumber},
      {"-", PidError::kNotNumber},
      {"++1", PidError::kNotNumber},
      {"+-1", PidError::kNotNumber},
      {"-+1", PidError::kNotNumber},
      {"abc", PidError::kNotNumber},
      {"42abc", PidError::kNotNumber},
      {"4 2", PidError::kNotNumber},
      {" 42", PidError::kNotNumber},
      {"42 ", PidError::kNotNumber},
      {"42\n", PidError::kNotNumber},
      {"\t42", PidError::kNotNumber},
      {"0x10", PidError::kNotNumber},
      {"1e3", PidError::kNotNumber},
      {"1_000", PidError::kNotNumber},
      {"4.2", PidError::kNotNumber},
      {"\xd9\xa4", PidError::kNotNumber},  // ARABIC-INDIC DIGIT FOUR
      {std::string("4\0"
                   "2",
                   3),
       PidError::kNotNumber},
      {"0", PidError::kNotPositive},
      {"+0", PidError::kNotPositive},
      {"00", PidError::kNotPositive},
      {"-0", PidError::kNotPositive},
      {"-1", PidError::kNotPositive},
      {"-42", PidError::kNotPositive},
      {"-2147483648", PidError::kNotPositive},
      {"-99999999999999999999", PidError::kNotPositive},
      {"2147483648", PidError::kOutOfRange},
      {"4294967295", PidError::kOutOfRange},  // -1 if truncated to 32 bits
      {"4294967296", PidError::kOutOfRange},  // 0 if truncated
      {"4294967297", PidError::kOutOfRange},  // 1 if truncated
      {"18446744073709551615", PidError::kOutOfRange},
      {"18446744073709551616", PidError::kOutOfRange},
      {"99999999999999999999999999999999999999", PidError::kOutOfRange},
      {"+2147483648", PidError::kOutOfRange},
  };
  for (const auto& [text, error] : bad) {
    SCOPED_TRACE(sysio::Quote(text));
    const PidParse p = ParsePid(text);
    EXPECT_EQ(p.error, error);
    EXPECT_EQ(p.pid, 0);
  }
}

TEST(StopperLines, Texts) {
  EXPECT_EQ(InvalidPidLine("abc", PidError::kNotNumber),
            "stopper: invalid pid \"abc\": not a decimal number; no signal sent");
  EXPECT_EQ(InvalidPidLine("0", PidError::kNotPositive),
            "stopper: invalid pid \"0\": a process id must be positive; no signal sent");
  EXPECT_EQ(InvalidPidLine("4294967297", PidError::kOutOfRange),
            "stopper: invalid pid \"4294967297\": beyond the largest process id 2147483647; "
            "no signal sent");
  EXPECT_EQ(KillFailedLine(42, ESRCH), "stopper: cannot interrupt pid 42: no such process");
  EXPECT_EQ(KillFailedLine(1, EPERM), "stopper: cannot interrupt pid 1: operation not permitted");
  EXPECT_EQ(InitRefusedLine(),
            "stopper: will not interrupt pid 1: it is the init process, which takes an interrupt "
            "as the request to reboot the host; no signal sent");
}

// What Run does with an argument vector: status, both streams, signals sent.
TEST(StopperRun, ArgumentVectors) {
  using Kills = std::vector<std::pair<pid_t, int>>;
  struct Case {
    const char* name = "";
    std::vector<std::string> args{};
    std::string argv0 = "stopper";
    int killResult = 0;
    int status = 0;
    std::string out{};
    std::string err{};
    Kills kills{};
  };
  const std::string usage = "사용법: insert pid\n";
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
    EXPECT_EQ(f.kills, c.kills);
  }
}

TEST(StopperRun, EmptyArgumentVectorPrintsUsage) {
  Fake f;
  const char* argv[] = {nullptr};
  EXPECT_EQ(stopper::Run(0, argv, f.MakeIo()), 0);
  EXPECT_EQ(f.out, "사용법: insert pid\n");
  EXPECT_TRUE(f.kills.empty());
}

TEST(StopperRun, InvalidPidsSendNothing) {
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
    EXPECT_EQ(f.err.rfind("stopper: invalid pid " + sysio::Quote(first) + ": ", 0), 0u) << f.err;
    EXPECT_EQ(f.err.find('\n'), f.err.size() - 1);
  }
}

TEST(StopperSystemIo, RefusesGroupBroadcastAndInitIds) {
  const Io io = SystemIo();
  // These never reach kill(2); were they to, -1 would be every process.
  EXPECT_EQ(io.kill(0, 0), EINVAL);
  EXPECT_EQ(io.kill(-1, 0), EINVAL);
  EXPECT_EQ(io.kill(1, 0), EINVAL);
  EXPECT_EQ(io.kill(getpid(), 0), 0);  // signal 0: a probe, nothing is sent
}

}  // namespace
}  // namespace stopper
