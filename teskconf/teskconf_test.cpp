// Loading the configuration file: failures, the completed log section, the
// reading of the file, and OpenConfig's once-per-process outcome.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "teskconf/configload.h"
#include "teskconf/teskconf.h"
#include "teskconf/testutil.h"
#include "teskerror/teskerrordef.h"
#include "testsupport/account.h"

namespace tesk {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Where the fixture's configuration file is, and what loading it must give.
struct FailureCase {
  const char* name;
  // Prepares the directory and returns the path to load.
  std::string (*prepare)(const testing::TempDir& dir);
  TeskError* const* error;
  // The cause's text, with "{path}" standing for the path; null: no cause.
  const char* cause;
};

class LoadFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(LoadFailure, ReturnsThePredefinedErrorWithItsCause) {
  const testing::TempDir dir;
  const std::string path = GetParam().prepare(dir);
  const auto [config, error] = LoadConfig(path, "/opt/x");
  EXPECT_EQ(config, nullptr);
  ASSERT_EQ(error, *GetParam().error);
  const ErrorValue cause = error->GetError();
  if (GetParam().cause == nullptr) {
    EXPECT_EQ(cause, nullptr) << cause->Text();
    return;
  }
  ASSERT_NE(cause, nullptr);
  std::string expected = GetParam().cause;
  if (const auto at = expected.find("{path}"); at != std::string::npos)
    expected.replace(at, 6, path);
  if (expected.ends_with("...")) {
    EXPECT_THAT(cause->Text(), StartsWith(expected.substr(0, expected.size() - 3)));
  } else {
    EXPECT_EQ(cause->Text(), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoadFailure,
    ::testing::Values(
        FailureCase{"MissingFile",
                    [](const testing::TempDir& d) { return (d.path() / "teskov.xml").string(); },
                    &TESKERRCONFOpenFile, "open {path}: no such file or directory"},
        FailureCase{
            "MissingDirectory",
            [](const testing::TempDir& d) { return (d.path() / "config/teskov.xml").string(); },
            &TESKERRCONFOpenFile, "open {path}: no such file or directory"},
        FailureCase{"EmptyFile",
                    [](const testing::TempDir& d) { return d.Write("teskov.xml", ""); },
                    &TESKERRCONFFileNotFound, nullptr},
        FailureCase{"Directory", [](const testing::TempDir& d) { return d.path().string(); },
                    &TESKERRCONFFileNotFound, "read {path}: is a directory"},
        // A directory whose reported size is 0 still reports the read error.
        FailureCase{"DirectoryOfSizeZero",
                    [](const testing::TempDir&) { return std::string("/proc/self"); },
                    &TESKERRCONFFileNotFound, "read {path}: is a directory"},
        FailureCase{"OtherRoot",
                    [](const testing::TempDir& d) { return d.Write("teskov.xml", "<teskov/>"); },
                    &TESKERRCONFUnmarshal, "xml: line 1, column 1: root element is \"teskov\"..."},
        FailureCase{"MalformedInteger",
                    [](const testing::TempDir& d) {
                      return d.Write("teskov.xml",
                                     "<TESKOV><LOG><DISKLIMIT>1.5</DISKLIMIT></LOG></TESKOV>");
                    },
                    &TESKERRCONFUnmarshal,
                    "xml: line 1, column 14: element DISKLIMIT: \"1.5\"..."}),
    [](const auto& test) { return std::string(test.param.name); });

// Runs `check` in a child process as an unprivileged user (root reads any
// file whatever its mode) and passes when it exits with status 0.
void ExpectInChildWithoutPrivileges(void (*check)(const std::string&), const std::string& arg) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto dropPrivilegesAndCheck = [&] {
    if (!testsupport::GiveUpRoot()) std::_Exit(3);
    check(arg);
  };
  EXPECT_EXIT(dropPrivilegesAndCheck(), ::testing::ExitedWithCode(0), "");
}

TEST(LoadConfig, UnreadableFileIsAnOpenFailure) {
  const testing::TempDir dir;
  using std::filesystem::perms;
  std::filesystem::permissions(dir.path(), perms::owner_all | perms::group_read |
                                               perms::group_exec | perms::others_read |
                                               perms::others_exec);
  // Only the file's own mode may keep the account out, not a directory above it.
  const std::string unreachable = testsupport::WhyUnreachable(dir.path(), X_OK);
  if (!unreachable.empty()) GTEST_SKIP() << unreachable;
  const std::string path = dir.Write("teskov.xml", "<TESKOV/>");
  std::filesystem::permissions(path, perms::none);
  ExpectInChildWithoutPrivileges(
      [](const std::string& p) {
        const auto [config, error] = LoadConfig(p, "/opt/x");
        const ErrorValue cause = error != nullptr ? error->GetError() : nullptr;
        const bool ok = config == nullptr && error == TESKERRCONFOpenFile && cause != nullptr &&
                        cause->Text() == "open " + p + ": permission denied";
        if (!ok) std::fprintf(stderr, "got %s\n", error ? error->Text().c_str() : "no error");
        std::_Exit(ok ? 0 : 1);
      },
      path);
}

std::string Document(const std::string& logSection) {
  return "<TESKOV version=\"1\">" + logSection + "</TESKOV>";
}

// The log directory as OpenConfig completes it from the home directory.
struct PathCase {
  const char* name;
  const char* homeDir;
  std::string logSection;
  const char* expected;
};

class LogPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(LogPath, IsMadeAbsoluteAgainstTheHomeDirectory) {
  const testing::TempDir dir;
  const auto [config, error] =
      LoadConfig(dir.Write("teskov.xml", Document(GetParam().logSection)), GetParam().homeDir);
  ASSERT_EQ(error, nullptr) << error->Text();
  EXPECT_EQ(config->LogConfig.Path, GetParam().expected);
  EXPECT_EQ(config->LogConfig.HomeDir, GetParam().homeDir);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogPath,
    ::testing::Values(
        PathCase{"Relative", "/opt/x", "<LOG><PATH>log</PATH></LOG>", "/opt/x/log"},
        PathCase{"Absolute", "/opt/x", "<LOG><PATH>/var/log/x</PATH></LOG>", "/var/log/x"},
        PathCase{"Empty", "/opt/x", "<LOG><PATH></PATH></LOG>", "/opt/x/"},
        PathCase{"NoPathElement", "/opt/x", "<LOG/>", "/opt/x/"},
        PathCase{"NoLogSection", "/opt/x", "", "/opt/x/"},
        PathCase{"HomeWithTrailingSlash", "/opt/x/", "<LOG><PATH>log</PATH></LOG>", "/opt/x//log"},
        PathCase{"EmptyHome", "", "<LOG><PATH>log</PATH></LOG>", "/log"},
        PathCase{"LeadingSpaceCountsAsRelative", "/opt/x", "<LOG><PATH> /var/log</PATH></LOG>",
                 "/opt/x/ /var/log"},
        PathCase{"WrittenAcrossLines", "/opt/x", "<LOG><PATH>\n  /var/log\n</PATH></LOG>",
                 "/opt/x/\n  /var/log\n"}),
    [](const auto& test) { return std::string(test.param.name); });

struct DelPeriodCase {
  const char* name;
  std::string logSection;
  std::int64_t day;
  std::int64_t hour;
};

class DeletionPeriod : public ::testing::TestWithParam<DelPeriodCase> {};

TEST_P(DeletionPeriod, ZeroTakesTheDefault) {
  const testing::TempDir dir;
  const auto [config, error] =
      LoadConfig(dir.Write("teskov.xml", Document(GetParam().logSection)), "/opt/x");
  ASSERT_EQ(error, nullptr) << error->Text();
  EXPECT_EQ(config->LogConfig.DelConfig.DelDay, GetParam().day);
  EXPECT_EQ(config->LogConfig.DelConfig.DelHour, GetParam().hour);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeletionPeriod,
    ::testing::Values(
        DelPeriodCase{"Absent", "<LOG/>", 90, 2},
        DelPeriodCase{"DayOnly", R"(<LOG><DELPERIOD day="7" hour="0"/></LOG>)", 7, 2},
        DelPeriodCase{"HourOnly", R"(<LOG><DELPERIOD day="0" hour="5"/></LOG>)", 90, 5},
        DelPeriodCase{"NegativeStays", R"(<LOG><DELPERIOD day="-1" hour="-3"/></LOG>)", -1, -3},
        DelPeriodCase{"BothSet", R"(<LOG><DELPERIOD day="30" hour="4"/></LOG>)", 30, 4}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(LoadConfig, HomeDirElementChangesOnlyTheRecordsHomeDir) {
  const testing::TempDir dir;
  const auto [config, error] =
      LoadConfig(dir.Write("teskov.xml",
                           "<TESKOV><HomeDir>/doc/home</HomeDir><LOG><PATH>log</PATH>"
                           "<HomeDir>/doc/log</HomeDir></LOG></TESKOV>"),
                 "/opt/x");
  ASSERT_EQ(error, nullptr) << error->Text();
  EXPECT_EQ(config->GetHomeDir(), "/doc/home");
  EXPECT_EQ(config->LogConfig.Path, "/opt/x/log");
  EXPECT_EQ(config->LogConfig.GetHomeDir(), "/opt/x");
}

TEST(LoadConfig, ClosesTheFileOnEveryPath) {
  const testing::TempDir dir;
  const std::string path = dir.Write("teskov.xml", "<TESKOV/>");
  const auto countOpen = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  const auto before = countOpen();
  for (int i = 0; i < 3; ++i) {
    (void)LoadConfig(path, "/opt/x");
    (void)LoadConfig(dir.path().string(), "/opt/x");
  }
  EXPECT_EQ(countOpen(), before);
}

// A stream socket of packets delivers one packet per read request: a real
// descriptor on which reads are short.
TEST(ReadUpTo, ContinuesShortReadsAndStopsAtTheEnd) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  const std::string pieces[] = {"<TESKOV>", "<LOG><PATH>p</PATH>", "</LOG></TESKOV>"};
  for (const std::string& piece : pieces) {
    ASSERT_EQ(::write(fds[1], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
  }
  ::close(fds[1]);
  // More than was written: the end of the data ends the read, and only the
  // bytes that arrived are handed back.
  const ReadResult result = ReadUpTo(fds[0], 4096);
  ::close(fds[0]);
  EXPECT_EQ(result.error, 0);
  EXPECT_EQ(result.bytes, "<TESKOV><LOG><PATH>p</PATH></LOG></TESKOV>");
}

TEST(ReadUpTo, StopsAtTheRequestedSize) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  ASSERT_EQ(::write(fds[1], "defgh", 5), 5);  // the reader may take only "de" of this packet
  const ReadResult result = ReadUpTo(fds[0], 5);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(result.error, 0);
  EXPECT_EQ(result.bytes, "abcde");
}

// OpenConfig keeps its outcome for the whole process, so each scenario runs
// in a process of its own.
class OpenConfigOnce : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  testing::TempDir dir_;
};

[[noreturn]] void Finish(bool ok, const char* what) {
  if (!ok) std::fprintf(stderr, "failed: %s\n", what);
  std::_Exit(ok ? 0 : 1);
}

void SecondCallAfterSuccess(const std::string& path) {
  const auto [first, firstError] = OpenConfig(path, "/opt/x");
  if (first == nullptr || firstError != nullptr || first != gTeskConfig)
    Finish(false, "first load");
  std::filesystem::remove(path);
  const auto [second, secondError] = OpenConfig(path, "/elsewhere");
  Finish(second == first && secondError == nullptr && second->LogConfig.Path == "/opt/x/log",
         "second call");
}

TEST_F(OpenConfigOnce, LaterCallsReturnTheFirstRecordWithoutReading) {
  const std::string path = dir_.Write("teskov.xml", "<TESKOV><LOG><PATH>log</PATH></LOG></TESKOV>");
  EXPECT_EXIT(SecondCallAfterSuccess(path), ::testing::ExitedWithCode(0), "");
}

void SecondCallAfterFailure(const std::string& missing, const std::string& good) {
  const auto [first, firstError] = OpenConfig(missing, "/opt/x");
  if (first != nullptr || firstError != TESKERRCONFOpenFile) Finish(false, "first load");
  const auto [second, secondError] = OpenConfig(good, "/opt/x");
  Finish(second == nullptr && gTeskConfig == nullptr && secondError == TESKERRCONFOpenFile,
         "second call");
}

TEST_F(OpenConfigOnce, LaterCallsReturnTheFirstError) {
  const std::string missing = (dir_.path() / "missing.xml").string();
  const std::string good = dir_.Write("teskov.xml", "<TESKOV/>");
  EXPECT_EXIT(SecondCallAfterFailure(missing, good), ::testing::ExitedWithCode(0), "");
}

void LoadThatFailsDecoding(const std::string& path) {
  const auto [config, error] = OpenConfig(path, "/opt/x");
  Finish(config == nullptr && gTeskConfig == nullptr && error == TESKERRCONFUnmarshal,
         "decoding failure");
}

TEST_F(OpenConfigOnce, FailedDecodingLeavesNoRecord) {
  const std::string path = dir_.Write("teskov.xml", "<TESKOV><SIP port=\"x\"/></TESKOV>");
  EXPECT_EXIT(LoadThatFailsDecoding(path), ::testing::ExitedWithCode(0), "");
}

// The fuzzer's seed inputs and the inputs that once broke the decoder decode
// without a crash; under the sanitizer build this also checks them for memory
// errors.
TEST(FuzzInputs, DecodeWithoutCrashing) {
  int count = 0;
  for (const char* directory : {TESKCONF_FUZZ_DIR "/corpus", TESKCONF_FUZZ_DIR "/regressions"}) {
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      TeskConfig config;
      if (DecodeConfig(bytes.str(), config) == nullptr) {
        EXPECT_EQ(config.XMLName.Local, "TESKOV") << entry.path();
      }
      ++count;
    }
  }
  EXPECT_GT(count, 0) << "no inputs under " << TESKCONF_FUZZ_DIR;
}

}  // namespace
}  // namespace tesk
