#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "sysio/internal/unique_fd.h"
#include "sysio/text.h"
#include "teskerror/teskerrordef.h"
#include "tesklog/logtest_support.h"
#include "tesklog/tesklog.h"
#include "testsupport/account.h"
#include "testsupport/output.h"

namespace tesk {
namespace {

using logtest::MakeConfig;
using testsupport::ListNames;
using testsupport::ReadFile;
using testsupport::SplitLines;
using testsupport::TempDir;
using testsupport::WriteFile;

struct StampedLine {
  std::string date;  // YYYY/MM/DD
  std::string file;
  int line = 0;
  std::string text;
};

// Splits "YYYY/MM/DD HH:MM:SS.uuuuuu file:line: text"; nothing when the stamp
// is not whole.
std::optional<StampedLine> ParseLine(const std::string& line) {
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd.dddddd ";
  if (line.size() < kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool ok = kShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                     : line[i] == kShape[i];
    if (!ok) return std::nullopt;
  }
  const std::size_t colon = line.find(':', kShape.size());
  const std::size_t end = line.find(": ", colon + 1);
  if (colon == std::string::npos || end == std::string::npos) return std::nullopt;
  const std::string number = line.substr(colon + 1, end - colon - 1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return StampedLine{line.substr(0, 10), line.substr(kShape.size(), colon - kShape.size()),
                     std::stoi(number), line.substr(end + 2)};
}

// Texts of the records in `content`, each checked to carry a whole stamp.
std::vector<std::string> RecordTextsOf(const std::string& content) {
  std::vector<std::string> texts;
  for (const auto& line : SplitLines(content)) {
    const auto parsed = ParseLine(line);
    EXPECT_TRUE(parsed.has_value()) << "broken line: " << line;
    if (parsed) texts.push_back(parsed->text);
  }
  return texts;
}

std::vector<std::string> RecordTexts(const std::string& path) {
  return RecordTextsOf(ReadFile(path));
}

class LogOutputTest : public testing::Test {
 protected:
  std::unique_ptr<TeskLog> Create(std::int64_t level, LogConfig conf) {
    conf_ = std::move(conf);
    auto [log, err] = CreateTeskLog(&conf_, level, LOG_OUTPUT_STDOUT, tmp_.path(), 0);
    EXPECT_EQ(err, nullptr);
    return std::move(log);
  }

  TempDir tmp_;
  LogConfig conf_;
};

TEST_F(LogOutputTest, StampNamesDateTimeAndCallingStatement) {
  auto log = Create(0, MakeConfig("no", "", ""));
  testsupport::StdoutCapture capture;
  const int printLine = __LINE__ + 1;
  log->Print(LOG_LEVEL_WARN, 12, "hello");
  const int printfLine = __LINE__ + 1;
  log->Printf(LOG_LEVEL_ERROR, -1, "pid %d of %s", 42, std::string("check"));
  EXPECT_EQ(capture.Stop(), "") << "records never reach standard output";

  const auto lines = SplitLines(ReadFile(log->LogFileName()));
  ASSERT_EQ(lines.size(), 2u);
  const auto first = ParseLine(lines[0]);
  const auto second = ParseLine(lines[1]);
  ASSERT_TRUE(first && second) << lines[0] << "\n" << lines[1];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char today[16];
  std::strftime(today, sizeof today, "%Y/%m/%d", &local);
  EXPECT_EQ(first->date, today);
  EXPECT_EQ(first->file, "logoutput_test.cpp");
  EXPECT_EQ(first->line, printLine);
  EXPECT_EQ(first->text, "[WARN][012]> hello");
  EXPECT_EQ(second->file, "logoutput_test.cpp");
  EXPECT_EQ(second->line, printfLine);
  EXPECT_EQ(second->text, "[ERROR][-1]> pid 42 of check");
}

TEST_F(LogOutputTest, LevelFilterAndLevelNames) {
  struct Case {
    std::int64_t loggerLevel;
    std::int64_t level;
    const char* written;  // expected record text, nullptr when dropped
  };
  const Case cases[] = {
      {4, 3, nullptr},
      {4, 4, "[INFO][-1]> m"},
      {4, 9, "[INFO][-1]> m"},
      {7, 6, nullptr},
      {-1, -1, "[INFO][-1]> m"},
      {-1, -5, nullptr},
      {-1, 0, "[DEBUG2][-1]> m"},
      {-1, 1, "[DEBUG1][-1]> m"},
      {-1, 2, "[DEBUG][-1]> m"},
      {-1, 3, "[STATISTICS][-1]> m"},
      {-1, 5, "[WARN][-1]> m"},
      {-1, 6, "[ERROR][-1]> m"},
      {-1, 7, "[FATAL][-1]> m"},
      {LLONG_MIN, LLONG_MIN, "[INFO][-1]> m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("logger level {}, record level {}", c.loggerLevel, c.level));
    auto log = Create(c.loggerLevel, MakeConfig("no", "", ""));
    log->Print(c.level, -1, "m");
    const auto texts = RecordTexts(log->LogFileName());
    if (c.written == nullptr) {
      EXPECT_TRUE(texts.empty());
    } else {
      EXPECT_EQ(texts, std::vector<std::string>{c.written});
    }
    std::filesystem::remove(log->LogFileName());
  }
}

TEST_F(LogOutputTest, SessionIdsAndLineFeeds) {
  auto log = Create(0, MakeConfig("no", "", ""));
  log->Print(4, 7, "a");
  log->Print(4, 1234, "b");
  log->Print(4, 0, "c");
  log->Print(4, -1, "d");
  log->Print(4, -99, "e");
  log->Print(4, LLONG_MIN, "f");
  log->Print(4, 1, "ends in a line feed\n");
  log->Print(4, 1, "");
  log->Print(4, 1, "two\nparts");
  const std::string content = ReadFile(log->LogFileName());
  const std::vector<std::string> want = {"[INFO][007]> a",
                                         "[INFO][1234]> b",
                                         "[INFO][000]> c",
                                         "[INFO][-1]> d",
                                         "[INFO][-1]> e",
                                         "[INFO][-1]> f",
                                         "[INFO][001]> ends in a line feed",
                                         "[INFO][001]> ",
                                         "[INFO][001]> two"};
  const auto lines = SplitLines(content);
  ASSERT_EQ(lines.size(), want.size() + 1) << content;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto parsed = ParseLine(lines[i]);
    ASSERT_TRUE(parsed) << lines[i];
    EXPECT_EQ(parsed->text, want[i]);
  }
  EXPECT_EQ(lines.back(), "parts");
  EXPECT_EQ(content.back(), '\n');
  EXPECT_EQ(content.find("\n\n"), std::string::npos) << "a line feed was doubled";
}

TEST_F(LogOutputTest, PrintfFormatsTypeSafely) {
  auto log = Create(0, MakeConfig("no", "", ""));
  const ErrorValue cause = MakeError("fork: resource temporarily unavailable");
  log->Printf(6, -1, "%s", cause);
  log->Printf(6, -1, "%s", ErrorValue());
  log->Printf(4, -1, "Loaded Orvane Check : [%d]", 4242);
  log->Printf(4, 3, "%s=%03d", "x", 7);
  log->Printf(4, -1, "%d", std::string("not a number"));
  log->Printf(4, -1, "%s %s %s", "only one");
  log->Printf(4, -1, "%n%n%n%s", 1);
  const auto texts = RecordTexts(log->LogFileName());
  ASSERT_EQ(texts.size(), 7u);
  EXPECT_EQ(texts[0], "[ERROR][-1]> fork: resource temporarily unavailable");
  EXPECT_EQ(texts[1], "[ERROR][-1]> %!s(<nil>)");
  EXPECT_EQ(texts[2], "[INFO][-1]> Loaded Orvane Check : [4242]");
  EXPECT_EQ(texts[3], "[INFO][003]> x=007");
  // A format that does not fit its arguments is logged as written, marked.
  EXPECT_EQ(texts[4].rfind("[INFO][-1]> %d %!(BADFORMAT ", 0), 0u) << texts[4];
  EXPECT_EQ(texts[5].rfind("[INFO][-1]> %s %s %s %!(BADFORMAT ", 0), 0u) << texts[5];
  EXPECT_EQ(texts[6].rfind("[INFO][-1]> %n%n%n%s %!(BADFORMAT ", 0), 0u) << texts[6];
}

TEST_F(LogOutputTest, FreeSpaceFloorOnOrdinaryVolume) {
  struct Case {
    std::int64_t disklimit;
    bool diskFull;
  };
  // No volume holds 2^44 MB free; a negative floor means none at all.
  const Case cases[] = {{0, false},
                        {-1, false},
                        {LLONG_MIN, false},
                        {std::int64_t{1} << 44, true},
                        {LLONG_MAX, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disklimit);
    auto log = Create(0, MakeConfig("no", "", "", c.disklimit));
    log->Print(4, -1, "first");
    log->Print(4, -1, "second");
    const auto texts = RecordTexts(log->LogFileName());
    if (c.diskFull) {
      ASSERT_EQ(texts.size(), 1u);
      EXPECT_EQ(texts[0].rfind("Disk Full! Available Disk Space: ", 0), 0u) << texts[0];
      EXPECT_TRUE(log->DiskFullWritten());
    } else {
      EXPECT_EQ(texts, (std::vector<std::string>{"[INFO][-1]> first", "[INFO][-1]> second"}));
    }
    std::filesystem::remove(log->LogFileName());
  }
}

TEST_F(LogOutputTest, RemovedFileYieldsStatusRecordThroughOpenHandle) {
  auto log = Create(0, MakeConfig("yes", "1", "10"));
  log->Print(4, -1, "before");
  // Keep a way to the file's content after its name is gone.
  const sysio::internal::UniqueFd own(open(log->LogFileName().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(own);
  const std::string handle = "/proc/self/fd/" + std::to_string(own.get());
  ASSERT_TRUE(std::filesystem::remove(log->LogFileName()));
  const int line = __LINE__ + 1;
  log->Print(4, -1, "lost");
  log->Print(4, -1, "lost too");
  const auto lines = SplitLines(ReadFile(handle));
  ASSERT_EQ(lines.size(), 3u);
  const std::string status = "Could not get log file(" + log->LogFileName() + ") size";
  const auto parsed = ParseLine(lines[1]);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->text, status);
  EXPECT_EQ(parsed->line, line);
  EXPECT_EQ(ParseLine(lines[2])->text, status);
  EXPECT_FALSE(std::filesystem::exists(log->LogFileName()));
}

// Another logger (in the service's processes, say) rotates the day's file:
// this one follows the name to the fresh file instead of writing on into the
// rotated copy, and does not rotate a second time.
TEST_F(LogOutputTest, WriterFollowsTheDaysFileAfterAnotherRotatesIt) {
  auto log = Create(0, MakeConfig("yes", "1", "10"));
  auto [other, err] = CreateTeskLog(&conf_, 0, LOG_OUTPUT_FILE, tmp_.path(), 0);
  ASSERT_EQ(err, nullptr);
  log->Print(4, -1, "a1");
  other->Print(4, -1, std::string(1048576, 'x'));  // now at the threshold
  other->Print(4, -1, "b2");                       // rotates
  log->Print(4, -1, "a3");
  const auto texts = RecordTexts(log->LogFileName());
  EXPECT_EQ(texts, (std::vector<std::string>{"[INFO][-1]> b2", "[INFO][-1]> a3"}));
  const auto rotated = RecordTexts(log->LogFileName() + ".01");
  ASSERT_EQ(rotated.size(), 2u);
  EXPECT_EQ(rotated[0], "[INFO][-1]> a1");
  EXPECT_EQ(ListNames(tmp_.path()).size(), 2u);
}

// The day's name moved away but the file still exists under another name (a
// rotation whose process was killed before it opened the fresh file): the
// next record opens the fresh file instead of taking the file for removed.
TEST_F(LogOutputTest, DaysFileMovedAwayIsReplacedByAFreshOne) {
  auto log = Create(0, MakeConfig("yes", "1", "10"));
  log->Print(4, -1, "a1");
  std::filesystem::rename(log->LogFileName(), log->LogFileName() + ".01");
  log->Print(4, -1, "a2");
  EXPECT_EQ(RecordTexts(log->LogFileName()), std::vector<std::string>{"[INFO][-1]> a2"});
  EXPECT_EQ(RecordTexts(log->LogFileName() + ".01"), std::vector<std::string>{"[INFO][-1]> a1"});
}

// A link, a FIFO or another account's file planted under the day's name while
// the process writes (the file it held moved away) is never written through:
// following the name fails, which is reported once, and records go on into
// the file held.
TEST_F(LogOutputTest, PlantedLinkOrFifoReplacingTheFileIsNeverWrittenThrough) {
  enum class Plant { kSymlink, kFifo, kHardLink, kForeignFile };
  struct Case {
    const char* name;
    Plant plant;
    const char* cause;
  };
  for (const Case c :
       {Case{"link", Plant::kSymlink, "too many levels of symbolic links"},
        Case{"FIFO", Plant::kFifo, "not a regular file"},
        Case{"hard link", Plant::kHardLink, "hard link count 2, not 1"},
        Case{"another account's file", Plant::kForeignFile,
             "owned by uid 65534, neither root, this program's user nor the log directory's "
             "owner"}}) {
    SCOPED_TRACE(c.name);
    if (c.plant == Plant::kForeignFile && geteuid() != 0) continue;  // chown needs root
    TempDir elsewhere;
    const std::string target = elsewhere.path() + "/secret";
    ASSERT_TRUE(WriteFile(target, "root's own\n"));
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    auto log = Create(0, MakeConfig("yes", "1", "10"));
    log->Print(4, -1, "a1");
    const std::string held = tmp_.path() + "/held";
    std::filesystem::rename(log->LogFileName(), held);
    switch (c.plant) {
      case Plant::kSymlink:
        std::filesystem::create_symlink(target, log->LogFileName());
        break;
      case Plant::kFifo:
        ASSERT_EQ(mkfifo(log->LogFileName().c_str(), 0666), 0);
        break;
      case Plant::kHardLink:
        ASSERT_EQ(link(target.c_str(), log->LogFileName().c_str()), 0);
        break;
      case Plant::kForeignFile:
        ASSERT_TRUE(WriteFile(log->LogFileName(), "theirs\n"));
        ASSERT_EQ(chown(log->LogFileName().c_str(), testsupport::kUnprivilegedUid,
                        testsupport::kUnprivilegedGid),
                  0);
        break;
    }
    testsupport::StdoutCapture capture;
    log->Print(4, -1, "a2");
    log->Print(4, -1, "a3");
    const std::string printed = capture.Stop();
    EXPECT_EQ(printed.rfind("[logoutput.cpp:", 0), 0u) << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << "reported once: " << printed;
    EXPECT_NE(printed.find("Code: 4, Message: File Open Error, Error: open " + log->LogFileName() +
                           ": " + c.cause + "\n"),
              std::string::npos)
        << printed;
    EXPECT_EQ(RecordTexts(held),
              (std::vector<std::string>{"[INFO][-1]> a1", "[INFO][-1]> a2", "[INFO][-1]> a3"}));
    EXPECT_EQ(ReadFile(target), "root's own\n");
    if (c.plant == Plant::kForeignFile) {
      EXPECT_EQ(ReadFile(log->LogFileName()), "theirs\n");
    }
    std::filesystem::remove(log->LogFileName());
    std::filesystem::remove(held);
  }
}

// The log directory renamed away while the program logs (by an operator, or
// by another account that may write its parent): the log moves with it. The
// records go on into the day's file there, rotation included, nothing is
// reported, and a directory put under the old name later is never written.
TEST(LogOutputFollowTest, MovedDirectoryTakesTheLogWithIt) {
  TempDir dir;
  LogConfig conf = MakeConfig("yes", "1", "10");
  auto [log, err] = CreateTeskLog(&conf, 0, 0, dir.path() + "/logs", 0);
  ASSERT_EQ(err, nullptr);
  const std::string base(sysio::BaseName(log->LogFileName()));
  log->Print(4, -1, "a1");
  std::filesystem::rename(dir.path() + "/logs", dir.path() + "/moved");
  testsupport::StdoutCapture capture;
  for (const char* text : {"a2", "a3"}) log->Print(4, -1, text);
  std::filesystem::create_directory(dir.path() + "/logs");
  log->Print(4, -1, std::string(1048576, 'x'));  // now at the threshold
  log->Print(4, -1, "a5");                       // rotates
  EXPECT_EQ(capture.Stop(), "");
  EXPECT_TRUE(log->HasLogFile());
  const auto rotated = RecordTexts(dir.path() + "/moved/" + base + ".01");
  ASSERT_EQ(rotated.size(), 4u);
  EXPECT_EQ(rotated[2], "[INFO][-1]> a3");
  EXPECT_EQ(RecordTexts(dir.path() + "/moved/" + base), std::vector<std::string>{"[INFO][-1]> a5"});
  EXPECT_EQ(ListNames(dir.path() + "/logs"), std::vector<std::string>{});
}

// A child forked while another thread is in the middle of a record finds the
// logger's lock free and logs at once. The children are collected with a
// generous hang guard: one that inherited the lock held would wait for ever.
TEST(LogOutputForkTest, ChildForkedWhileAnotherThreadLogsCanLog) {
  TempDir dir;
  LogConfig conf = MakeConfig("yes", "100", "10");
  auto [log, err] = CreateTeskLog(&conf, 0, 0, dir.path(), 0);
  ASSERT_EQ(err, nullptr);
  std::atomic<bool> stop{false};
  std::thread writer([&, shared = log.get()] {
    while (!stop) shared->Print(4, -1, "writer");
  });
  constexpr int kChildren = 200;
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      log->Print(4, -1, fmt::format("child {:03}", i));
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  stop = true;
  writer.join();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int hung = 0;
  for (const pid_t pid : children) {
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ++hung;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_EQ(hung, 0) << hung << " of " << kChildren << " children hung in their first record";
  std::set<std::string> childRecords;
  for (const auto& text : RecordTexts(log->LogFileName()))
    if (text.rfind("[INFO][-1]> child ", 0) == 0) childRecords.insert(text);
  EXPECT_EQ(childRecords.size(), static_cast<std::size_t>(kChildren - hung));
}

// The record that finds the file at the threshold rotates first and becomes
// the first record of the fresh file; a rotated file ends at most one record
// past the threshold; once the day's budget is used up records are dropped.
TEST_F(LogOutputTest, RotatesAtThresholdUntilBudgetIsUsedUp) {
  // A file one byte short of 1 MB takes the next record.
  conf_ = MakeConfig("yes", "1", "3");
  const std::string b = TeskLog(&conf_, 0, 0, tmp_.path(), 0).LogFileName();
  const std::string prefill = std::string(1048574, 'p') + "\n";
  ASSERT_TRUE(WriteFile(b, prefill));
  auto log = Create(0, conf_);

  const std::string pad(60000, 'r');
  int next = 0;
  log->Print(4, -1, fmt::format("rec {:04} {}", next++, pad));
  ASSERT_EQ(ListNames(tmp_.path()).size(), 1u) << "one byte below the threshold: no rotation";
  for (int i = 0; i < 60; ++i) log->Print(4, -1, fmt::format("rec {:04} {}", next++, pad));

  const std::string base = b.substr(tmp_.path().size() + 1);
  ASSERT_EQ(ListNames(tmp_.path()), (std::vector<std::string>{base, base + ".01", base + ".02"}));
  // Oldest to newest: B.02 (the first file), B.01, B.
  std::vector<int> seen;
  for (const char* suffix : {".02", ".01", ""}) {
    const std::string name = b + suffix;
    const auto size = std::filesystem::file_size(name);
    if (*suffix != '\0') {
      EXPECT_GE(size, 1048576u) << name;
      EXPECT_LT(size, 1048576u + 60100u) << name;
    }
    std::string content = ReadFile(name);
    if (content.rfind(prefill, 0) == 0) content.erase(0, prefill.size());
    for (const auto& text : RecordTextsOf(content)) {
      if (text.rfind("[INFO][-1]> rec ", 0) == 0) seen.push_back(std::stoi(text.substr(16, 4)));
    }
  }
  ASSERT_FALSE(seen.empty());
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<int>(i));
  // B is full and three files exist: every later record was dropped.
  EXPECT_GE(std::filesystem::file_size(b), 1048576u);
  EXPECT_LT(seen.size(), 61u);
  EXPECT_GT(seen.size(), 30u);
}

TEST_F(LogOutputTest, ManyThreadsWriteWholeLinesEachOnce) {
  constexpr int kThreads = 4;
  constexpr int kRecords = 1500;
  struct Case {
    const char* num;
    bool budgetUsedUp;
  };
  // ~2.4 MB of records: three files with a budget of 10, two at most with 2.
  for (const Case c : {Case{"10", false}, Case{"2", true}}) {
    SCOPED_TRACE(std::string("budget ") + c.num);
    TempDir dir;
    LogConfig conf = MakeConfig("yes", "1", c.num);
    auto [log, err] = CreateTeskLog(&conf, 0, 0, dir.path(), 0);
    ASSERT_EQ(err, nullptr);
    TeskLog* shared = log.get();
    const std::string pad(360, 'z');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int n = 0; n < kRecords; ++n) {
          if (n % 2 == 0) {
            shared->Print(4, t, fmt::format("n{:05} {}", n, pad));
          } else {
            shared->Printf(4, t, "n%05d %s", n, pad);
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();

    std::set<std::pair<int, int>> seen;
    std::size_t lines = 0;
    for (const auto& name : ListNames(dir.path())) {
      for (const auto& text : RecordTexts(dir.path() + "/" + name)) {
        ++lines;
        ASSERT_EQ(text.size(), std::string_view("[INFO][000]> n00000 ").size() + pad.size())
            << text.substr(0, 40);
        ASSERT_EQ(text.substr(text.size() - pad.size()), pad);
        const int t = std::stoi(text.substr(7, 3));
        const int n = std::stoi(text.substr(14, 5));
        EXPECT_TRUE(seen.insert({t, n}).second) << "record written twice: " << t << "/" << n;
      }
    }
    if (c.budgetUsedUp) {
      EXPECT_LT(lines, static_cast<std::size_t>(kThreads * kRecords));
      EXPECT_LE(ListNames(dir.path()).size(), 2u);
    } else {
      EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kRecords));
      EXPECT_EQ(ListNames(dir.path()).size(), 3u);
    }
  }
}

// The logger's wall clock set by the test: records either side of a local
// midnight, a clock set back, the second before 1970. The clock goes back to
// the system's after each test.
class LogDayTest : public testing::Test {
 protected:
  ~LogDayTest() override { logtest::gRealtimeNs = logtest::kSystemRealtime; }

  std::unique_ptr<TeskLog> Create(LogConfig conf, std::int64_t level = 0) {
    conf_ = std::move(conf);
    auto [log, err] = CreateTeskLog(&conf_, level, LOG_OUTPUT_FILE, tmp_.path(), conf_.Disklimit,
                                    {.clock = logtest::TestClock});
    EXPECT_EQ(err, nullptr);
    return std::move(log);
  }
  std::string DayFile(int year, int month, int day) const {
    return fmt::format("{}/teskov.log-{}{:02}{:02}", tmp_.path(), year, month, day);
  }
  // "YYYY/MM/DD HH:MM:SS.uuuuuu" and the text of each line of `file`.
  static std::vector<std::pair<std::string, std::string>> StampsAndTexts(const std::string& file) {
    std::vector<std::pair<std::string, std::string>> lines;
    for (const auto& line : SplitLines(ReadFile(file))) {
      const auto parsed = ParseLine(line);
      EXPECT_TRUE(parsed.has_value()) << "broken line: " << line;
      if (parsed) lines.emplace_back(line.substr(0, 26), parsed->text);
    }
    return lines;
  }
  using Lines = std::vector<std::pair<std::string, std::string>>;

  TempDir tmp_;
  LogConfig conf_;
};

TEST_F(LogDayTest, RecordsEitherSideOfMidnightGoToTheirOwnDaysFiles) {
  logtest::SetRealtime(logtest::LocalTime(2024, 3, 9, 23, 59, 58), 500000);
  auto log = Create(MakeConfig("yes", "1", "10"), LOG_LEVEL_INFO);
  log->Print(LOG_LEVEL_INFO, -1, "before");
  logtest::SetRealtime(logtest::LocalTime(2024, 3, 10, 0, 0, 1));
  log->Print(LOG_LEVEL_DEBUG, -1, "filtered");  // dropped: the file stays
  EXPECT_FALSE(std::filesystem::exists(DayFile(2024, 3, 10)));
  EXPECT_EQ(log->LogFileName(), DayFile(2024, 3, 9));
  logtest::SetRealtime(logtest::LocalTime(2024, 3, 10, 0, 0, 2), 250000);
  log->Print(LOG_LEVEL_INFO, -1, "after");

  EXPECT_EQ(StampsAndTexts(DayFile(2024, 3, 9)),
            (Lines{{"2024/03/09 23:59:58.500000", "[INFO][-1]> before"}}));
  EXPECT_EQ(StampsAndTexts(DayFile(2024, 3, 10)),
            (Lines{{"2024/03/10 00:00:02.250000", "[INFO][-1]> after"}}));
  EXPECT_EQ(log->LogFileName(), DayFile(2024, 3, 10));
  EXPECT_EQ(log->CurrentDate(), logtest::LocalTime(2024, 3, 10, 0, 0, 2));
}

// Below the free-space floor the disk-full record is written, into its own
// day's file; the records dropped after it open no file of a new day.
TEST_F(LogDayTest, RecordsDroppedByTheFloorOpenNoNewDaysFile) {
  logtest::SetRealtime(logtest::LocalTime(2024, 3, 9, 23, 0, 0));
  LogConfig conf = MakeConfig("yes", "1", "10", std::int64_t{1} << 44);  // no volume has that
  auto log = Create(conf);
  logtest::SetRealtime(logtest::LocalTime(2024, 3, 10, 0, 0, 1));
  log->Print(LOG_LEVEL_INFO, -1, "dropped");
  logtest::SetRealtime(logtest::LocalTime(2024, 3, 11, 0, 0, 1));
  log->Print(LOG_LEVEL_INFO, -1, "dropped too");
  EXPECT_EQ(StampsAndTexts(DayFile(2024, 3, 9)), Lines{});
  const auto tenth = StampsAndTexts(DayFile(2024, 3, 10));
  ASSERT_EQ(tenth.size(), 1u);
  EXPECT_EQ(tenth[0].second.rfind("Disk Full! Available Disk Space: ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(DayFile(2024, 3, 11)));
}

// The day's budget used up on the 9th drops that day's records; the 10th has
// a budget of its own.
TEST_F(LogDayTest, BudgetUsedUpOnOneDayIsWrittenAgainTheNext) {
  logtest::SetRealtime(logtest::LocalTime(2024, 3, 9, 12, 0, 0));
  const std::string full(1048576, 'f');
  ASSERT_TRUE(WriteFile(DayFile(2024, 3, 9), full));
  ASSERT_TRUE(WriteFile(DayFile(2024, 3, 9) + ".01", "older"));
  auto log = Create(MakeConfig("yes", "1", "2"));
  EXPECT_FALSE(log->HasLogFile()) << "creation found the day's budget used up";
  log->Print(LOG_LEVEL_INFO, -1, "dropped on the 9th");
  logtest::SetRealtime(logtest::LocalTime(2024, 3, 10, 0, 0, 5));
  log->Print(LOG_LEVEL_INFO, -1, "written on the 10th");
  EXPECT_TRUE(log->HasLogFile());
  EXPECT_EQ(StampsAndTexts(DayFile(2024, 3, 10)),
            (Lines{{"2024/03/10 00:00:05.000000", "[INFO][-1]> written on the 10th"}}));
  EXPECT_EQ(ReadFile(DayFile(2024, 3, 9)), full);
}

// A clock set back an hour across midnight: the file follows each record's
// stamp, back to the earlier day's file and forward again.
TEST_F(LogDayTest, ClockSetBackAcrossMidnightFollowsTheStamp) {
  logtest::SetRealtime(logtest::LocalTime(2024, 3, 10, 0, 10, 0));
  auto log = Create(MakeConfig("no", "", ""));
  log->Print(LOG_LEVEL_INFO, -1, "a");
  logtest::SetRealtime(logtest::LocalTime(2024, 3, 9, 23, 10, 0));
  log->Print(LOG_LEVEL_INFO, -1, "b");
  logtest::SetRealtime(logtest::LocalTime(2024, 3, 10, 0, 10, 1));
  log->Print(LOG_LEVEL_INFO, -1, "c");
  EXPECT_EQ(StampsAndTexts(DayFile(2024, 3, 10)),
            (Lines{{"2024/03/10 00:10:00.000000", "[INFO][-1]> a"},
                   {"2024/03/10 00:10:01.000000", "[INFO][-1]> c"}}));
  EXPECT_EQ(StampsAndTexts(DayFile(2024, 3, 9)),
            (Lines{{"2024/03/09 23:10:00.000000", "[INFO][-1]> b"}}));
}

// The new date's file cannot be opened (a directory stands under its name):
// records go on into the file held, the failure is reported once, and the
// file is taken up once it can be opened.
TEST_F(LogDayTest, NewDaysFileThatCannotBeOpenedKeepsTheHeldFile) {
  logtest::SetRealtime(logtest::LocalTime(2024, 3, 9, 23, 0, 0));
  auto log = Create(MakeConfig("yes", "1", "10"));
  log->Print(LOG_LEVEL_INFO, -1, "a");
  ASSERT_TRUE(std::filesystem::create_directory(DayFile(2024, 3, 10)));
  logtest::SetRealtime(logtest::LocalTime(2024, 3, 10, 0, 0, 1));
  testsupport::StdoutCapture capture;
  log->Print(LOG_LEVEL_INFO, -1, "b");
  log->Print(LOG_LEVEL_INFO, -1, "c");
  const std::string printed = capture.Stop();
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << "reported once: " << printed;
  EXPECT_NE(printed.find("Code: 4, Message: File Open Error, Error: open " + DayFile(2024, 3, 10) +
                         ": is a directory\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(RecordTexts(DayFile(2024, 3, 9)),
            (std::vector<std::string>{"[INFO][-1]> a", "[INFO][-1]> b", "[INFO][-1]> c"}));
  std::filesystem::remove(DayFile(2024, 3, 10));
  log->Print(LOG_LEVEL_INFO, -1, "d");  // within the second: not tried again
  logtest::AdvanceMonotonicMs(1000);
  log->Print(LOG_LEVEL_INFO, -1, "e");
  EXPECT_EQ(RecordTexts(DayFile(2024, 3, 9)).back(), "[INFO][-1]> d");
  EXPECT_EQ(RecordTexts(DayFile(2024, 3, 10)), std::vector<std::string>{"[INFO][-1]> e"});
}

// The log PATH runs through a link that another account planted in a
// directory every account may write: creation refuses it and holds no
// directory, and no later record (a new date's first one included) looks the
// path up again. Nothing is ever created where the link points.
TEST_F(LogDayTest, NewDateRefusesALinkInThePathThatCreationRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
  const std::string open = tmp_.path() + "/open";      // writable by every account
  const std::string chosen = tmp_.path() + "/chosen";  // where the link points
  for (const std::string& d : {open, chosen}) {
    ASSERT_TRUE(std::filesystem::create_directory(d));
    std::filesystem::permissions(d, std::filesystem::perms(0777));
  }
  const std::string link = open + "/logs";
  ASSERT_EQ(symlink(chosen.c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), testsupport::kUnprivilegedUid, testsupport::kUnprivilegedUid), 0);

  logtest::SetRealtime(logtest::LocalTime(2024, 3, 9, 23, 0, 0));
  conf_ = MakeConfig("no", "", "");
  testsupport::StdoutCapture capture;
  auto [log, err] =
      CreateTeskLog(&conf_, 0, LOG_OUTPUT_FILE, link, 0, {.clock = logtest::TestClock});
  logtest::SetRealtime(logtest::LocalTime(2024, 3, 10, 0, 0, 1));
  log->Print(LOG_LEVEL_INFO, -1, "b");
  const std::string printed = capture.Stop();
  EXPECT_EQ(ListNames(chosen), std::vector<std::string>{}) << printed;
  EXPECT_FALSE(log->HasLogFile());
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  EXPECT_NE(printed.find(fmt::format(
                "Code: 5, Message: File Open Error, Error: mkdir {0}: {0} is a symbolic link owned "
                "by uid {1}, neither root nor this program's user: to have it followed, chown -h "
                "root {0}\n",
                link, testsupport::kUnprivilegedUid)),
            std::string::npos)
      << "creation says why: " << printed;
}

// The same planted link, with the day's file behind it already at the
// rotation threshold: neither creation nor a record of a logger left without
// a file rotates in, or opens a fresh file in, the directory the link points
// at, whether the full file was there before creation or came after it.
TEST_F(LogDayTest, RotationNeverWorksBehindALinkThatCreationRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
  for (const bool fullBeforeCreation : {true, false}) {
    SCOPED_TRACE(fullBeforeCreation ? "full before creation" : "full after creation");
    const std::string open = tmp_.path() + "/open" + (fullBeforeCreation ? "1" : "2");
    const std::string chosen = tmp_.path() + "/chosen" + (fullBeforeCreation ? "1" : "2");
    for (const std::string& d : {open, chosen}) {
      ASSERT_TRUE(std::filesystem::create_directory(d));
      std::filesystem::permissions(d, std::filesystem::perms(0777));
    }
    const std::string link = open + "/logs";
    ASSERT_EQ(symlink(chosen.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), testsupport::kUnprivilegedUid, testsupport::kUnprivilegedUid),
              0);
    const auto fill = [&] {
      std::ofstream(chosen + "/teskov.log-20240309") << std::string(1024 * 1024, 'x');
    };

    logtest::SetRealtime(logtest::LocalTime(2024, 3, 9, 12, 0, 0));
    conf_ = MakeConfig("yes", "1", "5");
    if (fullBeforeCreation) fill();
    testsupport::StdoutCapture capture;
    auto [log, err] =
        CreateTeskLog(&conf_, 0, LOG_OUTPUT_FILE, link, 0, {.clock = logtest::TestClock});
    if (!fullBeforeCreation) fill();
    log->Print(LOG_LEVEL_INFO, -1, "r");
    const std::string printed = capture.Stop();
    EXPECT_EQ(ListNames(chosen), std::vector<std::string>{"teskov.log-20240309"}) << printed;
    EXPECT_FALSE(log->HasLogFile());
    EXPECT_NE(printed.find(fmt::format("mkdir {0}: {0} is a symbolic link owned by uid {1}", link,
                                       testsupport::kUnprivilegedUid)),
              std::string::npos)
        << "creation says why: " << printed;
  }
}

// A record stamped during the second before 1970 (time_t -1) has a whole
// stamp, and goes to that second's day's file.
TEST_F(LogDayTest, StampIsWholeAtTheSecondBeforeTheEpoch) {
  logtest::SetRealtime(-1, 233294);
  auto log = Create(MakeConfig("no", "", ""));
  log->Print(LOG_LEVEL_INFO, -1, "m");
  const std::time_t second = -1;
  std::tm local{};
  localtime_r(&second, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  EXPECT_EQ(StampsAndTexts(log->LogFileName()),
            (Lines{{std::string(stamp) + ".233294", "[INFO][-1]> m"}}));
  EXPECT_EQ(log->LogFileName(), DayFile(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday));
}

// The tests below need a small volume of their own: a tmpfs in a private mount
// namespace, in a child process.
std::string RunOnTmpfs(const std::string& dir, int mib, const std::function<std::string()>& body) {
  if (geteuid() != 0) return testsupport::SkipBecause("mounting a tmpfs needs root");
  return testsupport::RunInChild(body, mib, dir);
}

#define EXPECT_CHILD_OK(outcome)                                                   \
  do {                                                                             \
    const std::string result_ = (outcome);                                         \
    if (const auto why_ = testsupport::SkipReason(result_)) GTEST_SKIP() << *why_; \
    EXPECT_EQ(result_, "");                                                        \
  } while (0)

std::string Lines(const std::vector<std::string>& texts) {
  std::string all;
  for (const auto& t : texts) all += t + " | ";
  return all;
}

TEST(LogOutputVolumeTest, DiskFullRecordWrittenOncePerLogger) {
  TempDir dir;
  EXPECT_CHILD_OK(RunOnTmpfs(dir.path(), 4, [&]() -> std::string {
    LogConfig conf = MakeConfig("yes", "1", "10", 2);
    auto [log, err] = CreateTeskLog(&conf, 0, 0, dir.path(), 2);
    if (err != nullptr || !log->HasLogFile()) return "no log file";
    log->Print(4, -1, "plenty of space");
    // Leave between 1 and 2 MB free: below the floor of 2.
    if (!logtest::FillVolume(dir.path(), 1536 * 1024)) return "cannot fill";
    log->Print(4, -1, "dropped 1");
    log->Print(4, -1, "dropped 2");
    std::filesystem::remove(dir.path() + "/filler");
    log->Print(4, -1, "space again");
    logtest::FillVolume(dir.path(), 1536 * 1024);
    log->Print(4, -1, "dropped 3");
    const auto texts = RecordTexts(log->LogFileName());
    const std::vector<std::string> want = {"[INFO][-1]> plenty of space",
                                           "Disk Full! Available Disk Space: 1MB",
                                           "[INFO][-1]> space again"};
    return texts == want ? "" : "log holds: " + Lines(texts);
  }));
}

TEST(LogOutputVolumeTest, FullVolumeLosesOnlyTheLinesThatDidNotFit) {
  TempDir dir;
  EXPECT_CHILD_OK(RunOnTmpfs(dir.path(), 1, [&]() -> std::string {
    LogConfig conf = MakeConfig("no", "", "", 0);
    auto [log, err] = CreateTeskLog(&conf, 0, 0, dir.path(), 0);
    if (err != nullptr || !log->HasLogFile()) return "no log file";
    const std::string pad(950, 'w');
    log->Print(4, 1, pad);
    if (!logtest::FillVolume(dir.path(), 0)) return "cannot fill";
    // The file's last page has room for two more lines; the third is cut by
    // the full volume, the fourth finds no room at all.
    for (int session = 2; session <= 6; ++session) log->Print(4, session, pad);
    std::filesystem::remove(dir.path() + "/filler");
    log->Print(4, 7, pad);
    std::string sessions;
    for (const auto& text : RecordTexts(log->LogFileName())) {
      if (text != "[INFO][00" + text.substr(9, 1) + "]> " + pad) return "broken record";
      sessions += text.substr(9, 1);
    }
    return sessions == "12347" ? "" : "sessions written: " + sessions;
  }));
}

TEST(LogOutputVolumeTest, FailedReopenAfterShiftIsReportedAndDropsRecord) {
  TempDir dir;
  EXPECT_CHILD_OK(RunOnTmpfs(dir.path(), 4, [&]() -> std::string {
    LogConfig conf = MakeConfig("yes", "1", "10", 0);
    auto [log, err] = CreateTeskLog(&conf, 0, 0, dir.path(), 0);
    if (err != nullptr || !log->HasLogFile()) return "no log file";
    log->Print(4, -1, std::string(1048576, 'x'));  // now at the threshold
    // No inode left on the volume: the renames go through, the fresh file
    // cannot be created.
    struct statvfs vfs {};
    if (statvfs(dir.path().c_str(), &vfs) != 0) return "no volume statistics";
    const std::string inodes = fmt::format("size=4m,nr_inodes={}", vfs.f_files - vfs.f_ffree);
    if (mount("tmpfs", dir.path().c_str(), "tmpfs", MS_REMOUNT, inodes.c_str()) != 0)
      return testsupport::SkipBecause(std::string("cannot limit the tmpfs's inodes: ") +
                                      std::strerror(errno));
    testsupport::StdoutCapture capture;
    log->Print(4, -1, "dropped");
    const std::string printed = capture.Stop();
    std::string failures;
    if (printed.rfind("[logoutput.cpp:", 0) != 0 ||
        printed.find("Code: 4, Message: File Open Error, Error: open " + log->LogFileName() +
                     ": no space left on device\n") == std::string::npos)
      failures += "report: " + printed;
    if (log->HasLogFile()) failures += "a file is still open; ";
    if (TESKERRFileOpen->GetError() == nullptr ||
        TESKERRFileOpen->GetError()->Text().find("no space") == std::string::npos)
      failures += "cause not attached; ";
    if (std::filesystem::exists(log->LogFileName())) failures += "the day's name was not freed; ";
    const auto texts = RecordTexts(log->LogFileName() + ".01");
    if (texts.size() != 1) failures += "log holds: " + std::to_string(texts.size()) + " records";
    return failures;
  }));
}

}  // namespace
}  // namespace tesk
