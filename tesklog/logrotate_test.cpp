#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "tesklog/logtest_support.h"
#include "tesklog/tesklog.h"

namespace tesk {
namespace {

using logtest::MakeConfig;
using testsupport::ListNames;
using testsupport::ReadFile;
using testsupport::SplitLines;
using testsupport::TempDir;
using testsupport::WriteFile;

// Names are written relative to today's base name B: "B.01" stands for
// teskov.log-YYYYMMDD.01. Every file holds its own original name, so after a
// shift each file tells where it came from.
struct ShiftCase {
  const char* name;
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  std::int64_t count;
  std::map<std::string, std::string> after;  // name after the shift -> original name
};

class LogRotateTest : public testing::TestWithParam<ShiftCase> {
 protected:
  std::string Expand(const std::string& relative) const {
    std::string name = relative;
    if (name.rfind("B", 0) == 0) name.replace(0, 1, base_);
    return name;
  }

  TempDir tmp_;
  LogConfig conf_ = MakeConfig("yes", "1", "10");
  TeskLog log_{&conf_, 0, LOG_OUTPUT_FILE, tmp_.path(), 0};
  std::string base_ = log_.LogFileName.substr(tmp_.path().size() + 1);
};

TEST_P(LogRotateTest, CountsAndShiftsTodaysFiles) {
  const ShiftCase& c = GetParam();
  for (const auto& f : c.files) ASSERT_TRUE(WriteFile(tmp_.path() + "/" + Expand(f), f));
  for (const auto& d : c.dirs) std::filesystem::create_directory(tmp_.path() + "/" + Expand(d));

  ASSERT_EQ(log_.getTodayLogFileNum(), c.count);
  log_.shiftLogFiles(c.count);

  std::vector<std::string> wantNames;
  for (const auto& [now, original] : c.after) {
    wantNames.push_back(Expand(now));
    EXPECT_EQ(ReadFile(tmp_.path() + "/" + Expand(now)), original) << now;
  }
  for (const auto& d : c.dirs) wantNames.push_back(Expand(d));
  std::sort(wantNames.begin(), wantNames.end());
  EXPECT_EQ(ListNames(tmp_.path()), wantNames);
}

INSTANTIATE_TEST_SUITE_P(
    Shifts, LogRotateTest,
    testing::Values(ShiftCase{"only_today", {"B"}, {}, 1, {{"B.01", "B"}}},
                    ShiftCase{"chain_moves_up",
                              {"B", "B.01", "B.02"},
                              {},
                              3,
                              {{"B.01", "B"}, {"B.02", "B.01"}, {"B.03", "B.02"}}},
                    ShiftCase{"gap_closes",
                              {"B", "B.01", "B.03"},
                              {},
                              3,
                              {{"B.01", "B"}, {"B.02", "B.01"}, {"B.03", "B.03"}}},
                    ShiftCase{
                        "containment_not_prefix",
                        {"B", "B.01", "B.01.old", "B.02"},
                        {},
                        4,
                        {{"B.01", "B"}, {"B.02", "B.01"}, {"B.03", "B.01.old"}, {"B.04", "B.02"}}},
                    ShiftCase{"subdirectory_neither_counted_nor_moved",
                              {"B", "B.01"},
                              {"B.05", "B.zz"},
                              2,
                              {{"B.01", "B"}, {"B.02", "B.01"}}},
                    ShiftCase{"other_days_left_alone",
                              {"B", "teskov.log-19991231", "teskov.log-19991231.01", "notes"},
                              {},
                              1,
                              {{"B.01", "B"},
                               {"teskov.log-19991231", "teskov.log-19991231"},
                               {"teskov.log-19991231.01", "teskov.log-19991231.01"},
                               {"notes", "notes"}}},
                    ShiftCase{"empty_directory", {}, {}, 0, {}}),
    [](const testing::TestParamInfo<ShiftCase>& param) { return param.param.name; });

TEST(LogRotateLimitTest, HundredOrMoreFilesCountAsNone) {
  TempDir tmp;
  LogConfig conf = MakeConfig("yes", "1", "99");
  TeskLog log(&conf, 0, LOG_OUTPUT_FILE, tmp.path(), 0);
  ASSERT_TRUE(WriteFile(log.LogFileName, ""));
  for (int i = 1; i < 99; ++i)
    ASSERT_TRUE(WriteFile(fmt::format("{}.{:02}", log.LogFileName, i), ""));
  EXPECT_EQ(log.getTodayLogFileNum(), 99);
  ASSERT_TRUE(WriteFile(log.LogFileName + ".99", ""));
  EXPECT_EQ(log.getTodayLogFileNum(), 0);
}

TEST(LogRotateLimitTest, UnreadableDirectoryCountsNoneAndShiftsNothing) {
  LogConfig conf = MakeConfig("yes", "1", "10");
  TeskLog log(&conf, 0, LOG_OUTPUT_FILE, "/nonexistent/teskov-logs", 0);
  EXPECT_EQ(log.getTodayLogFileNum(), 0);
  log.shiftLogFiles(3);  // nothing to list, nothing to rename
  EXPECT_FALSE(std::filesystem::exists("/nonexistent/teskov-logs"));
}

// Several processes (not threads) write one day's file with rotation on, as
// the loader's detached process and the service's own processes do.
namespace shared {

constexpr std::size_t kPad = 1000;

std::string RecordText(int writer, int round, int n) {
  return fmt::format("w{:02} r{:02} n{:06} {}", writer, round, n, std::string(kPad, 'z'));
}

// Runs in a forked child: a logger of its own writes `count` numbered records
// of `writer` in `round`; after each Print returns, the record's number goes
// to `progressFd` (when not -1). Never returns.
[[noreturn]] void WriteRecords(const std::string& dir, int writer, int round, int count,
                               int progressFd) {
  LogConfig conf = MakeConfig("yes", "1", "99");
  auto [log, err] = CreateTeskLog(&conf, 0, LOG_OUTPUT_FILE, dir, 0);
  if (err != nullptr) _exit(3);
  for (int n = 0; n < count; ++n) {
    log->Print(LOG_LEVEL_INFO, -1, RecordText(writer, round, n));
    if (progressFd >= 0 && write(progressFd, &n, sizeof n) != sizeof n) _exit(4);
  }
  _exit(0);
}

pid_t StartWriter(const std::string& dir, int writer, int round, int count, int progressFd) {
  const pid_t pid = fork();
  if (pid == 0) WriteRecords(dir, writer, round, count, progressFd);
  return pid;
}

struct Key {
  int writer, round, n;
  auto operator<=>(const Key&) const = default;
};

// What the day's files hold: each whole record with how often it appears,
// lines that are not one whole record, and the files by name.
struct Scan {
  std::map<Key, int> seen;
  std::vector<std::string> broken;
  std::size_t statusRecords = 0;
  std::map<std::string, std::uintmax_t> sizes;  // name -> bytes
};

// A whole record line: "YYYY/MM/DD HH:MM:SS.uuuuuu <file>:<line>: [INFO][-1]> w.. r.. n.. zzz".
bool ParseRecord(const std::string& line, Key& key) {
  const std::size_t at = line.find(": [INFO][-1]> w");
  if (at == std::string::npos || at < 27 || line[4] != '/' || line[13] != ':' || line[19] != '.')
    return false;
  const std::string text = line.substr(at + 14);
  if (text.size() != 16 + kPad || text.compare(16, kPad, std::string(kPad, 'z')) != 0) return false;
  if (std::sscanf(text.c_str(), "w%2d r%2d n%6d ", &key.writer, &key.round, &key.n) != 3)
    return false;
  return RecordText(key.writer, key.round, key.n) == text;
}

Scan ScanDir(const std::string& dir) {
  Scan scan;
  for (const std::string& name : ListNames(dir)) {
    const std::string content = ReadFile(dir + "/" + name);
    scan.sizes[name] = content.size();
    for (const std::string& line : SplitLines(content)) {
      Key key{};
      if (ParseRecord(line, key)) {
        ++scan.seen[key];
      } else if (line.find("Could not get log file(") != std::string::npos) {
        ++scan.statusRecords;
      } else {
        // A record cut by a kill may be followed on its line by the next
        // process's whole record.
        scan.broken.push_back(line);
        const std::size_t next = line.rfind(" [INFO][-1]> w");
        const std::size_t stamp = next == std::string::npos ? 0 : line.rfind("/", next);
        if (stamp != std::string::npos && stamp >= 7 && ParseRecord(line.substr(stamp - 7), key))
          ++scan.seen[key];
      }
    }
  }
  return scan;
}

// The day's files are B, B.01 .. B.(k-1) without a gap, every rotated one
// rotated at the threshold, none more than one record per writer past it.
void ExpectFilesNumberedWithoutGaps(const Scan& scan, const std::string& base, int writers) {
  const std::size_t lineBytes = 100 + 16 + kPad;  // a bound on one record's line
  ASSERT_TRUE(scan.sizes.count(base)) << "no day's file";
  EXPECT_LT(scan.sizes.at(base), 1048576u + writers * lineBytes);
  std::size_t number = 1;
  for (const auto& [name, size] : scan.sizes) {
    if (name == base) continue;
    EXPECT_EQ(name, fmt::format("{}.{:02}", base, number)) << "files are numbered with a gap";
    EXPECT_GE(size, 1048576u) << name << " was rotated before the threshold";
    EXPECT_LT(size, 1048576u + writers * lineBytes) << name << " ran far past the threshold";
    ++number;
  }
}

}  // namespace shared

TEST(LogRotateProcessesTest, ManyProcessesKeepEveryRecordExactlyOnce) {
  constexpr int kWriters = 6;
  constexpr int kRecords = 1500;  // ~9 MB in all: several rotations at 1 MB
  TempDir dir;
  LogConfig conf = MakeConfig("yes", "1", "99");
  const std::string base =
      TeskLog(&conf, 0, 0, dir.path(), 0).LogFileName.substr(dir.path().size() + 1);

  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w)
    pids.push_back(shared::StartWriter(dir.path(), w, 0, kRecords, -1));
  for (const pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  const shared::Scan scan = shared::ScanDir(dir.path());
  EXPECT_EQ(scan.statusRecords, 0u) << "another process's rotation was taken for a removed file";
  EXPECT_TRUE(scan.broken.empty()) << scan.broken.front().substr(0, 80);
  EXPECT_EQ(scan.seen.size(), static_cast<std::size_t>(kWriters * kRecords)) << "records lost";
  for (const auto& [key, times] : scan.seen) EXPECT_EQ(times, 1) << key.writer << "/" << key.n;
  EXPECT_GE(scan.sizes.size(), 8u);
  shared::ExpectFilesNumberedWithoutGaps(scan, base, kWriters);
}

// Writers die by SIGKILL at random moments (mid-record, mid-rotation) and new
// ones take over. Set TESKLOG_KILL_SEED to replay a failing run.
TEST(LogRotateProcessesTest, KilledWritersLoseNothingTheyCompleted) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 5;
  constexpr int kMaxRecords = 2000;
  const char* seedText = std::getenv("TESKLOG_KILL_SEED");
  const unsigned seed = seedText != nullptr
                            ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10))
                            : std::random_device{}();
  SCOPED_TRACE(fmt::format("TESKLOG_KILL_SEED={}", seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> killAfterMs(1, 25);

  TempDir dir;
  LogConfig conf = MakeConfig("yes", "1", "99");
  const std::string base =
      TeskLog(&conf, 0, 0, dir.path(), 0).LogFileName.substr(dir.path().size() + 1);

  std::map<std::pair<int, int>, int> completed;  // (writer, round) -> records done
  int kills = 0;
  for (int round = 0; round < kRounds; ++round) {
    struct Writer {
      pid_t pid;
      int progress;
      int killAt;
    };
    std::vector<Writer> writers;
    for (int w = 0; w < kWriters; ++w) {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      const pid_t pid = fork();
      if (pid == 0) {
        close(fds[0]);
        shared::WriteRecords(dir.path(), w, round, kMaxRecords, fds[1]);
      }
      close(fds[1]);
      writers.push_back({pid, fds[0], killAfterMs(random)});
    }
    const auto start = std::chrono::steady_clock::now();
    for (Writer& writer : writers) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(writer.killAt));
      if (kill(writer.pid, SIGKILL) == 0) ++kills;
    }
    for (int w = 0; w < kWriters; ++w) {
      int status = 0;
      ASSERT_EQ(waitpid(writers[w].pid, &status, 0), writers[w].pid);
      int n = -1, done = 0;
      while (read(writers[w].progress, &n, sizeof n) == sizeof n) done = n + 1;
      close(writers[w].progress);
      completed[{w, round}] = done;
    }
  }
  // One more writer, left to finish, rotates once more at least.
  const pid_t last = shared::StartWriter(dir.path(), kWriters, 0, 1200, -1);
  int status = 0;
  ASSERT_EQ(waitpid(last, &status, 0), last);
  completed[{kWriters, 0}] = 1200;

  const shared::Scan scan = shared::ScanDir(dir.path());
  EXPECT_EQ(scan.statusRecords, 0u);
  EXPECT_LE(scan.broken.size(), static_cast<std::size_t>(kills))
      << "torn lines beyond one per kill";
  for (const auto& [key, times] : scan.seen) {
    EXPECT_EQ(times, 1) << "record written twice: " << key.writer << "/" << key.round << "/"
                        << key.n;
    const int done = completed[{key.writer, key.round}];
    EXPECT_LE(key.n, done) << "record beyond the one being written at the kill";
  }
  std::vector<std::string> lost;
  for (const auto& [who, done] : completed) {
    for (int n = 0; n < done; ++n) {
      if (!scan.seen.count({who.first, who.second, n}))
        lost.push_back(fmt::format("{}/{}/{}", who.first, who.second, n));
    }
  }
  EXPECT_TRUE(lost.empty()) << lost.size() << " completed records lost, first " << lost.front();
  shared::ExpectFilesNumberedWithoutGaps(scan, base, kWriters + 1);
}

}  // namespace
}  // namespace tesk
