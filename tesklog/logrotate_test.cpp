#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "sysio/internal/unique_fd.h"
#include "sysio/text.h"
#include "tesklog/internal/logdirectory.h"
#include "tesklog/internal/rotation.h"
#include "tesklog/logtest_support.h"
#include "tesklog/tesklog.h"
#include "testsupport/account.h"
#include "testsupport/cases.h"
#include "testsupport/locker.h"
#include "testsupport/output.h"
#include "testsupport/subprocess.h"

namespace tesk {
namespace {

using logtest::MakeConfig;
using testsupport::ListNames;
using testsupport::PrintTo;
using testsupport::ReadFile;
using testsupport::SplitLines;
using testsupport::TempDir;
using testsupport::WriteFile;

// Names are written relative to today's base name B: "B.01" stands for
// teskov.log-YYYYMMDD.01. Every file holds its own original name, so after a
// shift each file tells where it came from.
// Entries that are not the logger's own: each keeps its name, and a file
// keeps what it holds.
struct Planted {
  std::vector<std::string> dirs{};
  std::vector<std::string> links{};  // symbolic links to a file of the logger's
  std::vector<std::string> fifos{};
  std::vector<std::string> linked{};     // files with a second name outside the directory
  std::vector<std::string> strangers{};  // files of another account (needs root)
};

struct ShiftCase {
  const char* name;
  std::vector<std::string> files;
  Planted planted;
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
  std::string base_ = "teskov.log-20240309";
};

// The count and the shift of the day's files, on the directory held. The
// directory is the test's own (not sticky); what makes an entry the
// logger's is what the entry is and who owns it.
TEST_P(LogRotateTest, CountsAndShiftsTodaysFiles) {
  const ShiftCase& c = GetParam();
  const Planted& p = c.planted;
  if (!p.strangers.empty() && geteuid() != 0)
    GTEST_SKIP() << "needs root to give a file to another account";
  const std::string dir = tmp_.path() + "/log";
  std::filesystem::create_directory(dir);
  const std::string elsewhere = tmp_.path() + "/elsewhere";
  std::filesystem::create_directory(elsewhere);
  for (const auto& f : c.files) ASSERT_TRUE(WriteFile(dir + "/" + Expand(f), f));
  for (const auto& d : p.dirs) std::filesystem::create_directory(dir + "/" + Expand(d));
  for (const auto& l : p.links) std::filesystem::create_symlink(Expand("B"), dir + "/" + Expand(l));
  for (const auto& f : p.fifos) ASSERT_EQ(mkfifo((dir + "/" + Expand(f)).c_str(), 0644), 0);
  for (const auto& f : p.linked) {
    ASSERT_TRUE(WriteFile(dir + "/" + Expand(f), f));
    std::filesystem::create_hard_link(dir + "/" + Expand(f), elsewhere + "/" + f);
  }
  for (const auto& f : p.strangers) {
    ASSERT_TRUE(WriteFile(dir + "/" + Expand(f), f));
    ASSERT_EQ(chown((dir + "/" + Expand(f)).c_str(), testsupport::kUnprivilegedUid,
                    testsupport::kUnprivilegedGid),
              0);
  }
  auto held = log_internal::LogDirectory::Hold(dir);
  ASSERT_TRUE(held) << held.error().Text();

  auto entries = held->List();
  ASSERT_TRUE(entries) << entries.error().Text();
  const log_internal::DaysFiles days = log_internal::SurveyDaysFiles(*held, *entries, base_);
  ASSERT_EQ(log_internal::CountDaysFiles(days), c.count);
  log_internal::ShiftDaysFiles(*held, days, base_, c.count);

  std::vector<std::string> wantNames;
  for (const auto& [now, original] : c.after) {
    wantNames.push_back(Expand(now));
    EXPECT_EQ(ReadFile(dir + "/" + Expand(now)), original) << now;
  }
  for (const auto* kind : {&p.dirs, &p.links, &p.fifos, &p.linked, &p.strangers})
    for (const auto& name : *kind) wantNames.push_back(Expand(name));
  for (const auto* kind : {&p.linked, &p.strangers})
    for (const auto& name : *kind) EXPECT_EQ(ReadFile(dir + "/" + Expand(name)), name);
  std::sort(wantNames.begin(), wantNames.end());
  EXPECT_EQ(ListNames(dir), wantNames);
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
                              {.dirs = {"B.05", "B.zz"}},
                              2,
                              {{"B.01", "B"}, {"B.02", "B.01"}}},
                    // Three strangers' files would use up a budget of three.
                    ShiftCase{"strangers_files_neither_counted_nor_moved",
                              {"B"},
                              {.strangers = {"B.a", "B.b", "B.c"}},
                              1,
                              {{"B.01", "B"}}},
                    ShiftCase{"stranger_at_the_next_number_is_stepped_over",
                              {"B", "B.01"},
                              {.strangers = {"B.02"}},
                              2,
                              {{"B.01", "B"}, {"B.03", "B.01"}}},
                    // Numbers 01, 03 and 04 are held: the two files take 02 and 05.
                    ShiftCase{"held_numbers_are_stepped_over",
                              {"B", "B.02"},
                              {.dirs = {"B.01"}, .links = {"B.04"}, .fifos = {"B.03"}},
                              2,
                              {{"B.02", "B"}, {"B.05", "B.02"}}},
                    ShiftCase{"file_with_a_second_name_is_not_the_logs",
                              {"B"},
                              {.linked = {"B.01", "B.x"}},
                              1,
                              {{"B.02", "B"}}},
                    ShiftCase{"other_days_left_alone",
                              {"B", "teskov.log-19991231", "teskov.log-19991231.01", "notes"},
                              {},
                              1,
                              {{"B.01", "B"},
                               {"teskov.log-19991231", "teskov.log-19991231"},
                               {"teskov.log-19991231.01", "teskov.log-19991231.01"},
                               {"notes", "notes"}}},
                    ShiftCase{"empty_directory", {}, {}, 0, {}},
                    // B.03x would take the number of B.03, which is still
                    // there: that rename fails and nothing is lost.
                    ShiftCase{"never_replaces_an_existing_file",
                              {"B", "B.03", "B.03x"},
                              {},
                              3,
                              {{"B.01", "B"}, {"B.02", "B.03"}, {"B.03x", "B.03x"}}}),
    testsupport::CaseName);

// The public steps count and shift in the directory held, wherever it has
// moved since creation.
TEST(LogRotateLimitTest, HundredOrMoreFilesCountAsNone) {
  TempDir tmp;
  LogConfig conf = MakeConfig("yes", "1", "99");
  auto [log, err] = CreateTeskLog(&conf, 0, LOG_OUTPUT_FILE, tmp.path() + "/logs", 0);
  ASSERT_EQ(err, nullptr);
  std::filesystem::rename(tmp.path() + "/logs", tmp.path() + "/moved");
  const std::string b = tmp.path() + "/moved/" + std::string(sysio::BaseName(log->LogFileName()));
  for (int i = 1; i < 99; ++i) ASSERT_TRUE(WriteFile(fmt::format("{}.{:02}", b, i), ""));
  EXPECT_EQ(log->getTodayLogFileNum(), 99);
  ASSERT_TRUE(WriteFile(b + ".99", ""));
  EXPECT_EQ(log->getTodayLogFileNum(), 0);
  std::filesystem::remove(b + ".99");
  std::filesystem::remove(b + ".98");
  log->shiftLogFiles(98);
  EXPECT_TRUE(std::filesystem::exists(b + ".01"));
  EXPECT_FALSE(std::filesystem::exists(b)) << "the day's name is free";
}

// Before creation, or when creation could not hold the directory, there is
// nothing to count or shift, and nothing is created.
TEST(LogRotateLimitTest, NoDirectoryHeldCountsNoneAndShiftsNothing) {
  TempDir tmp;
  ASSERT_TRUE(WriteFile(tmp.path() + "/plain", ""));
  LogConfig conf = MakeConfig("yes", "1", "10");
  TeskLog unopened(&conf, 0, LOG_OUTPUT_FILE, tmp.path(), 0);
  ASSERT_TRUE(WriteFile(unopened.LogFileName(), ""));
  EXPECT_EQ(unopened.getTodayLogFileNum(), 0);
  unopened.shiftLogFiles(3);
  EXPECT_TRUE(std::filesystem::exists(unopened.LogFileName()));

  testsupport::StdoutCapture capture;
  auto [refused, err] = CreateTeskLog(&conf, 0, LOG_OUTPUT_FILE, tmp.path() + "/plain/logs", 0);
  (void)capture.Stop();  // the refusal's report
  EXPECT_EQ(refused->getTodayLogFileNum(), 0);
  refused->shiftLogFiles(3);
  EXPECT_EQ(
      ListNames(tmp.path()),
      (std::vector<std::string>{"plain", unopened.LogFileName().substr(tmp.path().size() + 1)}));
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

// Waits for every writer; each must have ended with status 0.
void AwaitWriters(const std::vector<pid_t>& pids) {
  for (const pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

struct Key {
  int writer, round, n;
  auto operator<=>(const Key&) const = default;
};

// A whole record and its stamp "YYYY/MM/DD HH:MM:SS.uuuuuu", which orders
// records in time as text.
struct Stamped {
  std::string stamp;
  Key key;
};

// What the day's files hold: each whole record with how often it appears,
// lines that are not one whole record, and the files by name.
struct Scan {
  std::map<Key, int> seen;
  std::vector<std::string> broken;
  std::size_t statusRecords = 0;
  std::map<std::string, std::uintmax_t> sizes;                // name -> bytes
  std::map<std::string, std::vector<Stamped>> recordsByFile;  // name -> whole records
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
        scan.recordsByFile[name].push_back({line.substr(0, 26), key});
      } else if (line.find("Could not get log file(") != std::string::npos) {
        ++scan.statusRecords;
      } else {
        // A record cut by a kill may be followed on its line by the next
        // process's whole record.
        scan.broken.push_back(line);
        const std::size_t next = line.rfind(" [INFO][-1]> w");
        const std::size_t stamp = next == std::string::npos ? 0 : line.rfind("/", next);
        if (stamp != std::string::npos && stamp >= 7 && ParseRecord(line.substr(stamp - 7), key)) {
          ++scan.seen[key];
          scan.recordsByFile[name].push_back({line.substr(stamp - 7, 26), key});
        }
      }
    }
  }
  return scan;
}

// The day's files of `base` are B, B.01 .. B.(k-1) without a gap, every
// rotated one rotated at the threshold, not before, unless a rotation went
// ahead without the lock. That happens when the lock's holder is held up
// (descheduled on a busy machine) while the others fill the file to twice
// the threshold, and it shows as a rotated file of twice the threshold. The
// logger's contract allows such a rotation to leave any number of files
// below the threshold and gaps in the numbers (two processes shift the same
// names at once), so both are faults only when no file shows it. Other days'
// files are not looked at. Returns the names, newest first.
std::vector<std::string> ExpectDayFilesNumbered(const Scan& scan, const std::string& base) {
  constexpr std::uintmax_t kThreshold = 1048576;
  constexpr std::uintmax_t kTwiceLessALine = 2 * kThreshold - 4096;
  std::vector<std::string> newestFirst;
  if (!scan.sizes.count(base)) {
    ADD_FAILURE() << "no day's file " << base;
    return newestFirst;
  }
  newestFirst.push_back(base);
  bool numberedInTurn = true;
  bool rotatedEarly = false;
  bool rotatedUnlocked = false;
  std::string sizes;
  // Two-digit numbers: the map's order is the numbers' order.
  for (const auto& [name, size] : scan.sizes) {
    if (name == base || name.rfind(base, 0) != 0) continue;
    numberedInTurn = numberedInTurn && name == fmt::format("{}.{:02}", base, newestFirst.size());
    rotatedEarly = rotatedEarly || size < kThreshold;
    rotatedUnlocked = rotatedUnlocked || size >= kTwiceLessALine;
    sizes += fmt::format(" {}={}", name, size);
    newestFirst.push_back(name);
  }
  if (!rotatedUnlocked) {
    EXPECT_TRUE(numberedInTurn) << "files are numbered with a gap:" << sizes;
    EXPECT_FALSE(rotatedEarly) << "a file was rotated before the threshold:" << sizes;
  }
  return newestFirst;
}

// Every writer follows the day's file: once one of its records is in a file,
// none of its later records (by its own count) is in an older one.
// `newestFirst` lists the day's files, newest first.
void ExpectWritersFollowTheDaysFile(const Scan& scan, const std::vector<std::string>& newestFirst) {
  std::map<std::pair<int, int>, std::map<int, std::size_t>> fileOf;  // writer -> n -> age
  for (std::size_t age = 0; age < newestFirst.size(); ++age) {
    const auto it = scan.recordsByFile.find(newestFirst[age]);
    if (it == scan.recordsByFile.end()) continue;
    for (const Stamped& r : it->second) fileOf[{r.key.writer, r.key.round}][r.key.n] = age;
  }
  for (const auto& [writer, ages] : fileOf) {
    std::size_t newest = newestFirst.size();
    for (const auto& [n, age] : ages) {
      EXPECT_LE(age, newest) << "writer " << writer.first << "/" << writer.second
                             << " wrote record " << n << " into " << newestFirst[age]
                             << " after writing into " << newestFirst[newest];
      newest = std::min(newest, age);
    }
  }
}

// The files hold `count` different records, each whole and once.
void ExpectEachRecordOnceAndWhole(const Scan& scan, int count) {
  EXPECT_TRUE(scan.broken.empty()) << scan.broken.front().substr(0, 80);
  EXPECT_EQ(scan.seen.size(), static_cast<std::size_t>(count)) << "records lost";
  for (const auto& [key, times] : scan.seen) EXPECT_EQ(times, 1) << key.writer << "/" << key.n;
}

void ExpectFilesNumberedWithoutGaps(const Scan& scan, const std::string& base) {
  ExpectWritersFollowTheDaysFile(scan, ExpectDayFilesNumbered(scan, base));
}

}  // namespace shared

TEST(LogRotateProcessesTest, ManyProcessesKeepEveryRecordExactlyOnce) {
  constexpr int kWriters = 6;
  constexpr int kRecords = 1500;  // ~9 MB in all: several rotations at 1 MB
  TempDir dir;
  LogConfig conf = MakeConfig("yes", "1", "99");
  const std::string base =
      TeskLog(&conf, 0, 0, dir.path(), 0).LogFileName().substr(dir.path().size() + 1);

  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w)
    pids.push_back(shared::StartWriter(dir.path(), w, 0, kRecords, -1));
  ASSERT_NO_FATAL_FAILURE(shared::AwaitWriters(pids));

  const shared::Scan scan = shared::ScanDir(dir.path());
  EXPECT_EQ(scan.statusRecords, 0u) << "another process's rotation was taken for a removed file";
  shared::ExpectEachRecordOnceAndWhole(scan, kWriters * kRecords);
  EXPECT_GE(scan.sizes.size(), 4u) << "too few rotations for ~9 MB at 1 MB";
  shared::ExpectFilesNumberedWithoutGaps(scan, base);
}

// Several processes write across a local midnight together, each with its
// own clock crossing it as its records go (as processes do, each on its own
// first record of the new day), rotating on both days. Every record is kept
// once, each in the files of its own stamp's day, and no process takes the
// day's name missing for a removed file.
TEST(LogRotateProcessesTest, ProcessesCrossingMidnightTogetherLoseNothing) {
  constexpr int kWriters = 3;
  constexpr int kRecords = 1200;  // 600 a day each: ~2 MB a day in all
  TempDir dir;
  const std::time_t midnight = logtest::LocalTime(2024, 3, 10, 0, 0, 0);
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = fork();
    if (pid == 0) {
      LogConfig conf = MakeConfig("yes", "1", "99");
      logtest::SetRealtime(midnight - 1);
      auto [log, err] = CreateTeskLog(&conf, 0, 0, dir.path(), 0, {.clock = logtest::TestClock});
      if (err != nullptr) _exit(3);
      for (int n = 0; n < kRecords; ++n) {
        // From 23:59:59 to 00:00:01, the day changing at the 600th record.
        logtest::SetRealtime(midnight - 1, std::int64_t{n} * 2'000'000 / kRecords);
        log->Print(LOG_LEVEL_INFO, -1, shared::RecordText(w, 0, n));
      }
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  ASSERT_NO_FATAL_FAILURE(shared::AwaitWriters(pids));

  const shared::Scan scan = shared::ScanDir(dir.path());
  EXPECT_EQ(scan.statusRecords, 0u) << "a day's name missing was taken for a removed file";
  shared::ExpectEachRecordOnceAndWhole(scan, kWriters * kRecords);
  for (const auto& [name, records] : scan.recordsByFile) {
    const std::string fileDate = name.substr(std::string_view("teskov.log-").size(), 8);
    const auto otherDays = std::count_if(records.begin(), records.end(), [&](const auto& r) {
      return r.stamp.substr(0, 4) + r.stamp.substr(5, 2) + r.stamp.substr(8, 2) != fileDate;
    });
    EXPECT_EQ(otherDays, 0) << name << " holds records of another day";
  }
  for (const char* base : {"teskov.log-20240309", "teskov.log-20240310"}) {
    const auto files = shared::ExpectDayFilesNumbered(scan, base);
    EXPECT_GE(files.size(), 2u) << base << " was never rotated";
    shared::ExpectWritersFollowTheDaysFile(scan, files);
  }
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
      TeskLog(&conf, 0, 0, dir.path(), 0).LogFileName().substr(dir.path().size() + 1);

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
  shared::ExpectFilesNumberedWithoutGaps(scan, base);
}

// Any account that can read the log directory can take its rotation lock and
// keep it. No creation and no record waits for it: a record that finds the
// file at the threshold is written without rotating; once the lock has stayed
// busy past the bound the file is rotated without it; the day's name missing
// meanwhile is followed to a fresh file. The child's alarm is a hang guard: a
// logger that waited on the lock would hold up every record.
TEST(LogRotateLockTest, LockHeldByAnotherAccountNeverStallsNorStopsRotation) {
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  LogConfig conf = MakeConfig("yes", "1", "10");
  const std::string b = TeskLog(&conf, 0, 0, dir.path(), 0).LogFileName();
  ASSERT_TRUE(WriteFile(b, std::string(1048575, 'f') + "\n"));  // at the threshold
  const testsupport::ForeignLocker locker(dir.path());
  if (!locker.unavailable().empty()) GTEST_SKIP() << locker.unavailable();
  ASSERT_TRUE(testsupport::FlockHeldByOther(dir.path())) << "the locker holds no lock";

  const std::string outcome = testsupport::RunInChild([&]() -> std::string {
    alarm(60);
    TeskLog log(&conf, 0, 0, dir.path(), 0, {.clock = logtest::TestClock});
    if (log.OpenAtCreation() != nullptr || !log.HasLogFile()) return "creation opened no file";
    // A try every 10 ms at most: 40 tries over 400 ms.
    for (int i = 0; i < 40; ++i) {
      log.Print(4, -1, fmt::format("held {:02}", i));
      logtest::AdvanceMonotonicMs(10);
    }
    if (std::filesystem::exists(b + ".01")) return "rotated while the lock was busy";
    logtest::AdvanceMonotonicMs(2000);
    log.Print(4, -1, "past the bound");
    if (!std::filesystem::exists(b + ".01")) return "not rotated past the bound";
    std::filesystem::rename(b, dir.path() + "/moved-away");
    log.Print(4, -1, "name missing");
    return "";
  });
  EXPECT_EQ(outcome, "");

  const std::string rotated = ReadFile(b + ".01");
  EXPECT_TRUE(rotated.starts_with(std::string(1048575, 'f') + "\n")) << "not the full file";
  EXPECT_EQ(SplitLines(rotated).size(), 41u) << "the records held back from rotation";
  EXPECT_NE(ReadFile(dir.path() + "/moved-away").find("past the bound"), std::string::npos);
  const auto fresh = SplitLines(ReadFile(b));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh[0].find("[INFO][-1]> name missing"), std::string::npos);
  EXPECT_TRUE(testsupport::FlockHeldByOther(dir.path())) << "the lock was given up meanwhile";
  EXPECT_TRUE(testsupport::WaitFor([&] { return testsupport::FlockHeldByOther(b); }))
      << "the locker did not take the new file";
}

// Another account holds the rotation lock for good while records come fast
// (1 ms apart on the logger's clock, 1 kB each): by the time the lock has
// been busy for 2 s, the day's file would have grown by 2 MB past the
// threshold. No file grows past twice the threshold: the rotation goes ahead
// without the lock before the line that would take it there. No record is
// lost, and no rename replaces a file.
TEST(LogRotateLockTest, NoFileGrowsPastTwiceTheThresholdWhileAnotherHoldsTheLock) {
  constexpr int kRecords = 5000;  // ~5 MB
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  LogConfig conf = MakeConfig("yes", "1", "99");
  const std::string base =
      TeskLog(&conf, 0, 0, dir.path(), 0).LogFileName().substr(dir.path().size() + 1);
  const testsupport::ForeignLocker locker(dir.path());
  if (!locker.unavailable().empty()) GTEST_SKIP() << locker.unavailable();
  ASSERT_TRUE(testsupport::FlockHeldByOther(dir.path())) << "the locker holds no lock";

  const std::string outcome = testsupport::RunInChild([&]() -> std::string {
    alarm(60);
    TeskLog log(&conf, 0, 0, dir.path(), 0, {.clock = logtest::TestClock});
    if (log.OpenAtCreation() != nullptr || !log.HasLogFile()) return "creation opened no file";
    for (int n = 0; n < kRecords; ++n) {
      log.Print(4, -1, shared::RecordText(0, 0, n));
      logtest::AdvanceMonotonicMs(1);
    }
    return "";
  });
  ASSERT_EQ(outcome, "");

  const shared::Scan scan = shared::ScanDir(dir.path());
  shared::ExpectEachRecordOnceAndWhole(scan, kRecords);
  EXPECT_GE(scan.sizes.size(), 3u) << "too few rotations for ~5 MB at 1 MB";
  for (const auto& [name, size] : scan.sizes)
    EXPECT_LE(size, 2u * 1048576) << name << " grew past twice the threshold";
  EXPECT_TRUE(testsupport::FlockHeldByOther(dir.path())) << "the locker let go meanwhile";
}

// The number of times the directory `watched` has been opened, as its inotify
// descriptor `fd` reports (a rotation opens it once to lock and list it).
int DirectoryOpens(int fd) {
  int opens = 0;
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = read(fd, events, sizeof events)) > 0;) {
    for (char* at = events; at < events + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if ((event->mask & IN_OPEN) != 0 && event->len == 0) ++opens;
      at += sizeof(inotify_event) + event->len;
    }
  }
  return opens;
}

// Renames that cannot free the day's name leave the full file in place.
// Records go on into it, and the rotation is tried again at most once a
// second, not on every record; once the obstacle is gone, it succeeds.
std::string FailedShiftIsRetriedOnceASecond(const std::string& dir,
                                            const std::function<std::string()>& block,
                                            const std::function<std::string()>& unblock) {
  LogConfig conf = MakeConfig("yes", "1", "10");
  TeskLog log(&conf, 0, 0, dir, 0, {.clock = logtest::TestClock});
  // One byte short of the threshold: the first record fills it.
  if (!WriteFile(log.LogFileName(), std::string(1048574, 'f') + "\n"))
    return "cannot write the day's file";
  if (log.OpenAtCreation() != nullptr || !log.HasLogFile()) return "creation opened no file";
  if (std::string why = block(); !why.empty()) return why;
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, dir.c_str(), IN_OPEN) < 0) return "no inotify";
  const sysio::internal::UniqueFd closeWatch(watch);

  for (int i = 0; i < 50; ++i) log.Print(4, -1, fmt::format("r{:02}", i));
  std::string failures;
  if (const int tries = DirectoryOpens(watch); tries != 1)
    failures += fmt::format("{} tries within the first second; ", tries);
  logtest::AdvanceMonotonicMs(1000);
  log.Print(4, -1, "a second later");
  if (const int tries = DirectoryOpens(watch); tries != 1)
    failures += fmt::format("{} tries a second later; ", tries);
  if (SplitLines(ReadFile(log.LogFileName())).size() != 52) failures += "records lost; ";

  if (std::string why = unblock(); !why.empty()) return failures + why;
  logtest::AdvanceMonotonicMs(1000);
  log.Print(4, -1, "rotated");
  if (SplitLines(ReadFile(log.LogFileName() + ".01")).size() != 52)
    failures += "the full file did not move on; ";
  if (SplitLines(ReadFile(log.LogFileName())).size() != 1) failures += "no fresh file; ";
  return failures;
}

// Directories hold every two-digit number: the day's file cannot move on
// until one is free again.
TEST(LogRotateRetryTest, EveryNumberHeldByADirectory) {
  TempDir dir;
  LogConfig conf = MakeConfig("yes", "1", "10");
  const std::string b = TeskLog(&conf, 0, 0, dir.path(), 0).LogFileName();
  EXPECT_EQ(
      FailedShiftIsRetriedOnceASecond(
          dir.path(),
          [&] {
            for (int n = 1; n <= 99; ++n)
              if (!std::filesystem::create_directory(fmt::format("{}.{:02}", b, n)))
                return "cannot plant";
            return "";
          },
          [&] { return std::filesystem::remove(b + ".01") ? "" : "cannot remove the plant"; }),
      "");
}

// A shared log directory (root's, sticky, writable by all, as loader(8)
// describes) where another account has planted entries under the day's
// names: three files that would use up a budget of three, a directory under
// the first number and a file under the next. Records keep coming: none is
// lost, no planted entry is renamed or written to, and no file grows past
// twice the threshold.
TEST(LogRotatePlantedTest, PlantedEntriesNeitherSilenceNorStopRotation) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant entries as another account";
  constexpr int kRecords = 2500;  // ~2.5 MB: two rotations at 1 MB, within a budget of 3
  TempDir tmp;
  const std::string dir = tmp.path() + "/shared";
  std::filesystem::create_directory(dir);
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
  if (const std::string why = testsupport::WhyUnreachable(dir, W_OK); !why.empty())
    GTEST_SKIP() << why;
  LogConfig conf = MakeConfig("yes", "1", "3");
  const std::string base = TeskLog(&conf, 0, 0, dir, 0).LogFileName().substr(dir.size() + 1);
  const std::vector<std::string> files = {".a", ".b", ".c", ".02"};
  const std::string planted = testsupport::RunInChild([&]() -> std::string {
    if (!testsupport::GiveUpRoot()) return "cannot give up root";
    for (const std::string& f : files)
      if (!WriteFile(dir + "/" + base + f, "")) return "cannot plant " + f;
    return mkdir((dir + "/" + base + ".01").c_str(), 0755) == 0 ? "" : "cannot plant .01";
  });
  ASSERT_EQ(planted, "");

  const std::string outcome = testsupport::RunInChild([&]() -> std::string {
    LogConfig own = MakeConfig("yes", "1", "3");
    auto [log, err] = CreateTeskLog(&own, 0, LOG_OUTPUT_FILE, dir, 0);
    if (err != nullptr) return "creation failed";
    for (int n = 0; n < kRecords; ++n) log->Print(LOG_LEVEL_INFO, -1, shared::RecordText(0, 0, n));
    return "";
  });
  ASSERT_EQ(outcome, "");

  for (const std::string& f : files) {
    struct stat st {};
    ASSERT_EQ(lstat((dir + "/" + base + f).c_str(), &st), 0) << f << " was moved";
    EXPECT_EQ(st.st_uid, testsupport::kUnprivilegedUid) << f;
    EXPECT_EQ(ReadFile(dir + "/" + base + f), "") << f << " was written to";
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/" + base + ".01"));
  const shared::Scan scan = shared::ScanDir(dir);
  shared::ExpectEachRecordOnceAndWhole(scan, kRecords);
  // The day's own files took the numbers left free: 03 and 04.
  std::vector<std::string> own;
  for (const auto& entry : scan.recordsByFile) own.push_back(entry.first);
  EXPECT_EQ(own, (std::vector<std::string>{base, base + ".03", base + ".04"}));
  for (const auto& [name, size] : scan.sizes)
    EXPECT_LE(size, 2u * 1048576) << name << " grew past twice the threshold";
}

// With every two-digit number held by entries that are not the logger's, the
// day's file takes records up to twice the threshold and then drops them,
// which is reported once.
TEST(LogRotatePlantedTest, NoNumberFreeKeepsTheFileWithinTwiceTheThreshold) {
  constexpr int kRecords = 3000;  // ~3 MB against a ceiling of 2 MB
  TempDir dir;
  LogConfig conf = MakeConfig("yes", "1", "10");
  const std::string b = TeskLog(&conf, 0, 0, dir.path(), 0).LogFileName();
  for (int n = 1; n <= 99; ++n)
    ASSERT_TRUE(std::filesystem::create_directory(fmt::format("{}.{:02}", b, n)));

  testsupport::StdoutCapture capture;
  const std::string outcome = testsupport::RunInChild([&]() -> std::string {
    auto [log, err] = CreateTeskLog(&conf, 0, LOG_OUTPUT_FILE, dir.path(), 0);
    if (err != nullptr) return "creation failed";
    for (int n = 0; n < kRecords; ++n) log->Print(LOG_LEVEL_INFO, -1, shared::RecordText(0, 0, n));
    return "";
  });
  const std::string printed = capture.Stop();
  ASSERT_EQ(outcome, "");

  const std::string held = ReadFile(b);
  EXPECT_LE(held.size(), 2u * 1048576) << "grew past twice the threshold";
  EXPECT_GT(held.size(), 2u * 1048576 - 2048) << "dropped records before the ceiling";
  EXPECT_EQ(SplitLines(printed).size(), 1u) << printed;
  EXPECT_NE(printed.find("Error: write " + b +
                         ": this file has reached twice the rotation size "
                         "of 1 MB and cannot move on"),
            std::string::npos)
      << printed;
  for (int n = 1; n <= 99; ++n)
    EXPECT_TRUE(std::filesystem::is_directory(fmt::format("{}.{:02}", b, n))) << n;
}

// The directory held made append-only (chattr +a): entries may be added and
// files appended to, never renamed. (A mount over the path would not do: the
// logger holds the directory beneath it.)
TEST(LogRotateRetryTest, AppendOnlyDirectory) {
  TempDir dir;
  const auto appendOnly = [&](bool on) -> std::string {
    const sysio::internal::UniqueFd fd(
        open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int flags = 0;
    if (!fd || ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return "cannot read the flags";
    flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
    if (ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0)
      return testsupport::SkipBecause(std::string("cannot make the directory append-only: ") +
                                      std::strerror(errno));
    return "";
  };
  const std::string outcome = FailedShiftIsRetriedOnceASecond(
      dir.path(), [&] { return appendOnly(true); }, [&] { return appendOnly(false); });
  (void)appendOnly(false);  // whatever happened, the directory can be removed
  if (const auto why = testsupport::SkipReason(outcome)) GTEST_SKIP() << *why;
  EXPECT_EQ(outcome, "");
}

}  // namespace
}  // namespace tesk
