// The logger against another account that can change the log's path or
// plant files in its directory, and against a report that cannot be printed:
// the directory held from creation on, whose files it accepts, and what a
// record does meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "sysio/internal/unique_fd.h"
#include "sysio/text.h"
#include "teskerror/teskerrordef.h"
#include "tesklog/logtest_support.h"
#include "tesklog/tesklog.h"
#include "testsupport/account.h"
#include "testsupport/output.h"
#include "testsupport/subprocess.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using logtest::MakeConfig;
using testsupport::ListNames;
using testsupport::ReadFile;
using testsupport::SplitLines;
using testsupport::TempDir;
using testsupport::WriteFile;

constexpr uid_t kNobody = testsupport::kUnprivilegedUid;
constexpr std::size_t kMB = 1048576;

// The record texts of `file`: what follows "<file>:<line>: " on each line.
std::vector<std::string> Texts(const std::string& file) {
  std::vector<std::string> texts;
  for (const std::string& line : SplitLines(ReadFile(file))) {
    const std::size_t at = line.find(": ", 27);
    texts.push_back(at == std::string::npos ? line : line.substr(at + 2));
  }
  return texts;
}

std::string DayName(int year, int month, int day) {
  return fmt::format("teskov.log-{}{:02}{:02}", year, month, day);
}

// Each entry of `dir` and its content ("<N bytes>" past 4 kB); a directory
// as "<dir>".
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> entries;
  for (const std::string& name : ListNames(dir)) {
    const std::string path = dir + "/" + name;
    const std::string content = fs::is_directory(path) ? "<dir>" : ReadFile(path);
    entries[name] = content.size() <= 4096 ? content : fmt::format("<{} bytes>", content.size());
  }
  return entries;
}

// Runs `body` as the unprivileged account in a child; its answer, or why not.
std::string AsNobody(const std::function<std::string()>& body) {
  return testsupport::RunInChild([&]() -> std::string {
    if (!testsupport::GiveUpRoot()) return "cannot give up root";
    return body();
  });
}

// The clock of the tests below is set by them; the system's again after each.
class LogHeldTest : public testing::Test {
 protected:
  ~LogHeldTest() override { logtest::gRealtimeNs = logtest::kSystemRealtime; }

  std::unique_ptr<TeskLog> Create(const std::string& path, LogConfig conf) {
    conf_ = std::move(conf);
    auto [log, err] = CreateTeskLog(&conf_, 0, LOG_OUTPUT_FILE, path, conf_.Disklimit,
                                    {.clock = logtest::TestClock});
    EXPECT_EQ(err, nullptr);
    return std::move(log);
  }

  TempDir tmp_;
  LogConfig conf_;
};

// After creation another account, which may write the directory above the
// log directory, renames the log directory away and puts its own in its
// place: a link to a directory of its choosing, or a directory of its own.
// Whichever way a record would have reached the directory by name — the day's
// name missing (another process's rotation under way), the day's file at the
// threshold, a new local date — it goes to the directory held, and nothing is
// created, written or renamed in the other account's directory.
TEST_F(LogHeldTest, DirectorySwappedAfterCreationNeverMovesTheLog) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  enum class Way { kFollow, kRotation, kNewDate };
  struct Case {
    const char* name;
    Way way;
    bool link;  // the other account's link; otherwise its directory
  };
  const Case cases[] = {
      {"follow, link", Way::kFollow, true},     {"follow, directory", Way::kFollow, false},
      {"rotation, link", Way::kRotation, true}, {"rotation, directory", Way::kRotation, false},
      {"new date, link", Way::kNewDate, true},  {"new date, directory", Way::kNewDate, false},
  };
  const std::string today = DayName(2024, 3, 9);
  const std::string tomorrow = DayName(2024, 3, 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir top;
    fs::permissions(top.path(), fs::perms(0755));
    const std::string open = top / "open";  // every account may write it
    fs::create_directory(open);
    fs::permissions(open, fs::perms(0777));
    const std::string logs = open + "/logs";
    fs::create_directory(logs);
    // The other account's directory, with files of its own under the log's names.
    const std::string theirs = open + "/theirs";
    fs::create_directory(theirs);
    for (const std::string& name : {today, tomorrow})
      ASSERT_TRUE(WriteFile(theirs + "/" + name, "theirs\n"));
    for (const std::string& path : {theirs, theirs + "/" + today, theirs + "/" + tomorrow})
      ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    const auto before = Snapshot(theirs);

    logtest::SetRealtime(logtest::LocalTime(2024, 3, 9, 23, 0, 0));
    auto log = Create(logs, MakeConfig("yes", "1", "10"));
    log->Print(4, -1, "before the swap");
    const std::string swapped = AsNobody([&]() -> std::string {
      if (::rename(logs.c_str(), (open + "/moved").c_str()) != 0)
        return "rename: " + sysio::SystemErrorText(errno);
      const int put =
          c.link ? ::symlink(theirs.c_str(), logs.c_str()) : ::rename(theirs.c_str(), logs.c_str());
      return put == 0 ? "" : "put: " + sysio::SystemErrorText(errno);
    });
    ASSERT_EQ(swapped, "");
    const std::string moved = open + "/moved";
    const std::string theirsNow = c.link ? theirs : logs;

    std::string expectIn;  // the file of the held directory that takes the record
    switch (c.way) {
      case Way::kFollow:  // another process's rotation, under way in the held directory
        fs::rename(moved + "/" + today, moved + "/" + today + ".01");
        expectIn = moved + "/" + today;
        break;
      case Way::kRotation:
        log->Print(4, -1, std::string(kMB, 'x'));  // the file reaches the threshold
        expectIn = moved + "/" + today;
        break;
      case Way::kNewDate:
        logtest::SetRealtime(logtest::LocalTime(2024, 3, 10, 0, 0, 1));
        expectIn = moved + "/" + tomorrow;
        break;
    }
    testsupport::StdoutCapture capture;
    log->Print(4, -1, "after the swap");
    EXPECT_EQ(capture.Stop(), "");

    EXPECT_EQ(Snapshot(theirsNow), before) << "the other account's directory was touched";
    EXPECT_EQ(Texts(expectIn), std::vector<std::string>{"[INFO][-1]> after the swap"});
    if (c.way == Way::kRotation) {
      const auto rotated = Texts(moved + "/" + today + ".01");
      EXPECT_FALSE(rotated.empty()) << "not rotated in the directory held";
      if (!rotated.empty()) {
        EXPECT_EQ(rotated.front(), "[INFO][-1]> before the swap");
      }
    }
  }
}

// "PATH/.." means the parent of where PATH leads, links included, as the
// system resolves it: records, the free-space floor and rotation all use that
// one directory. The directory that a textual reading of the path names is
// never measured, listed or renamed in; here it is missing, then holds a
// file under the day's name.
TEST_F(LogHeldTest, DotDotAfterALinkRotatesWhereTheRecordsGo) {
  for (const bool textualExists : {false, true}) {
    SCOPED_TRACE(textualExists ? "the textual directory exists" : "no textual directory");
    const TempDir top;
    fs::create_directories(top / "real/inner");
    fs::create_directories(top / "real/log");
    fs::create_directory_symlink(top / "real/inner", top / "lnk");
    const std::string today = DayName(2024, 3, 9);
    if (textualExists) {
      fs::create_directory(top / "log");
      ASSERT_TRUE(WriteFile(top / "log" + "/" + today, "decoy\n"));
    }

    logtest::SetRealtime(logtest::LocalTime(2024, 3, 9, 12, 0, 0));
    LogConfig conf = MakeConfig("yes", "1", "10", 1);  // a floor of 1 MB: measured
    auto log = Create(top / "lnk/../log", conf);
    log->Print(4, -1, std::string(kMB, 'x'));
    log->Print(4, -1, "rotated first");

    EXPECT_EQ(Texts(top / "real/log/" + today),
              std::vector<std::string>{"[INFO][-1]> rotated first"});
    ASSERT_EQ(Texts(top / "real/log/" + today + ".01").size(), 1u);
    EXPECT_FALSE(log->DiskFullWritten());
    if (textualExists) {
      EXPECT_EQ(Snapshot(top / "log"), (std::map<std::string, std::string>{{today, "decoy\n"}}));
    } else {
      EXPECT_FALSE(fs::exists(top / "log"));
    }
  }
}

// Another account puts a file of its own (0666, in a sticky directory that
// every account may write, as /tmp) under today's or tomorrow's name. Root's
// logger refuses it as it refuses a link, reports it once, and never writes,
// truncates or renames it; tomorrow's records go on into today's file.
TEST_F(LogHeldTest, AnotherAccountsFileForTodayOrTomorrowIsLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  // An existing file is opened without O_CREAT, so the kernel's protection of
  // such files (protected_regular) never answers first: the logger's own
  // refusal says whose the file is.
  const std::string why =
      "owned by uid 65534, neither root, this program's user nor the log directory's owner";
  for (const bool forToday : {true, false}) {
    SCOPED_TRACE(forToday ? "today's name" : "tomorrow's name");
    const TempDir top;
    fs::permissions(top.path(), fs::perms(0755));
    const std::string logs = top / "logs";
    fs::create_directory(logs);
    fs::permissions(logs, fs::perms(01777));
    const std::string planted = logs + "/" + DayName(2024, 3, forToday ? 9 : 10);
    ASSERT_EQ(AsNobody([&] {
                return WriteFile(planted, "theirs\n") && ::chmod(planted.c_str(), 0666) == 0
                           ? ""
                           : "cannot plant";
              }),
              "");

    logtest::SetRealtime(logtest::LocalTime(2024, 3, 9, 23, 0, 0));
    conf_ = MakeConfig("yes", "1", "10");
    testsupport::StdoutCapture capture;
    auto [log, err] =
        CreateTeskLog(&conf_, 0, LOG_OUTPUT_FILE, logs, 0, {.clock = logtest::TestClock});
    log->Print(4, -1, "today");
    logtest::SetRealtime(logtest::LocalTime(2024, 3, 10, 0, 0, 1));
    log->Print(4, -1, "tomorrow");
    log->Print(4, -1, "tomorrow again");
    const std::string printed = capture.Stop();

    EXPECT_EQ(ReadFile(planted), "theirs\n");
    struct stat st {};
    ASSERT_EQ(::stat(planted.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    EXPECT_NE(printed.find("Code: 4, Message: File Open Error, Error: open " + planted + ": " +
                           why + "\n"),
              std::string::npos)
        << printed;
    if (forToday) {
      EXPECT_EQ(err, TESKERRFileOpen);
      EXPECT_EQ(Texts(logs + "/" + DayName(2024, 3, 10)),
                (std::vector<std::string>{"[INFO][-1]> tomorrow", "[INFO][-1]> tomorrow again"}));
    } else {
      EXPECT_EQ(err, nullptr);
      EXPECT_EQ(Texts(logs + "/" + DayName(2024, 3, 9)),
                (std::vector<std::string>{"[INFO][-1]> today", "[INFO][-1]> tomorrow",
                                          "[INFO][-1]> tomorrow again"}));
    }
  }
}

// The number of opens of `name` in the directory watched by `fd` since the
// last call. The kernel merges an event into an identical one still unread,
// so a caller that counts repeated opens calls this after each.
int OpensOf(int fd, const std::string& name) {
  int opens = 0;
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = read(fd, events, sizeof events)) > 0;) {
    for (char* at = events; at < events + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if ((event->mask & IN_OPEN) != 0 && event->len > 0 && name == event->name) ++opens;
      at += sizeof(inotify_event) + event->len;
    }
  }
  return opens;
}

// The new date's name holds what the logger refuses. Its records go on into
// the file held (whose own day's budget is used up: rotation allows 1 file a
// day) until that file would grow past twice the threshold, and are dropped
// from then on; each of the two is reported once, and the refused name is
// tried again at most once a second, not on every record. Once the name is
// free, the new date's file opens.
TEST_F(LogHeldTest, RefusedNewDayKeepsItsRecordsAndIsRetriedOnceASecond) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    const char* why;
  };
  std::vector<Case> cases = {
      {"FIFO", [](const std::string& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0666), 0); },
       "not a regular file"},
  };
  if (geteuid() == 0)
    cases.push_back(
        {"another account's file",
         [](const std::string& f) {
           ASSERT_TRUE(WriteFile(f, "theirs\n"));
           ASSERT_EQ(::chown(f.c_str(), kNobody, kNobody), 0);
         },
         "owned by uid 65534, neither root, this program's user nor the log directory's owner"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const std::string today = dir / DayName(2024, 3, 9);
    const std::string tomorrow = dir / DayName(2024, 3, 10);
    ASSERT_TRUE(WriteFile(today, std::string(kMB - 2, 'f') + "\n"));  // one byte short
    logtest::SetRealtime(logtest::LocalTime(2024, 3, 9, 23, 59, 59));
    auto log = Create(dir.path(), MakeConfig("yes", "1", "1"));
    c.plant(tomorrow);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(), IN_OPEN), 0);
    const sysio::internal::UniqueFd closeWatch(watch);

    logtest::SetRealtime(logtest::LocalTime(2024, 3, 10, 0, 0, 1));
    const std::string pad(100000, 'p');
    testsupport::StdoutCapture capture;
    int opens = 0;
    for (int i = 0; i < 15; ++i) {
      log->Print(4, -1, fmt::format("r{:02} {}", i, pad));
      opens += OpensOf(watch, DayName(2024, 3, 10));
    }
    logtest::AdvanceMonotonicMs(1000);
    log->Print(4, -1, "a second later");
    const int opensLater = OpensOf(watch, DayName(2024, 3, 10));
    const std::string printed = capture.Stop();
    EXPECT_EQ(opens, 1) << "tries within the first second";
    EXPECT_EQ(opensLater, 1) << "tries a second later";

    // 1 MB and 10 records of 100 kB stay below 2 MB; the 11th to the 15th
    // would not, a short one still fits.
    const auto kept = Texts(today);
    ASSERT_EQ(kept.size(), 12u) << fs::file_size(today);
    EXPECT_EQ(kept[10].substr(0, 16), "[INFO][-1]> r09 ");
    EXPECT_EQ(kept[11], "[INFO][-1]> a second later");
    EXPECT_LE(fs::file_size(today), 2 * kMB);
    const auto lines = SplitLines(printed);
    ASSERT_EQ(lines.size(), 2u) << printed;
    EXPECT_TRUE(lines[0].ends_with("Code: 4, Message: File Open Error, Error: open " + tomorrow +
                                   ": " + c.why))
        << lines[0];
    EXPECT_TRUE(
        lines[1].ends_with("Code: 4, Message: File Open Error, Error: write " + today +
                           ": the new date's file does not open, and this file, which takes "
                           "its records meanwhile, has reached twice the rotation size of 1 "
                           "MB: records are dropped until the new date's file opens"))
        << lines[1];

    fs::remove(tomorrow);
    log->Print(4, -1, "not yet");  // within the second after the last try
    logtest::AdvanceMonotonicMs(1000);
    log->Print(4, -1, "the new date's file");
    EXPECT_EQ(Texts(tomorrow), std::vector<std::string>{"[INFO][-1]> the new date's file"});
  }
}

// Another process has rotated the day's file away, and in the moment before
// its fresh file opened, something the logger refuses took the day's name.
// The records go on into the file held (now the rotated one) until it would
// grow past twice the threshold, and are dropped from then on; the refusal
// and the drops are each reported once, and the name is tried again at most
// once a second, not on every record. Once the name is free, the logger
// follows it to a fresh file, and a later refusal is news again.
TEST_F(LogHeldTest, RefusedFollowBoundsTheFileHeldAndIsRetriedOnceASecond) {
  struct Case {
    const char* name;
    std::function<void(const std::string& day, const std::string& elsewhere)> plant;
    const char* why;
  };
  std::vector<Case> cases = {
      {"FIFO",
       [](const std::string& day, const std::string&) {
         ASSERT_EQ(::mkfifo(day.c_str(), 0666), 0);
       },
       "not a regular file"},
      {"hard link",
       [](const std::string& day, const std::string& elsewhere) {
         ASSERT_EQ(::link(elsewhere.c_str(), day.c_str()), 0);
       },
       "hard link count 2, not 1"},
  };
  if (geteuid() == 0)
    cases.push_back(
        {"another account's file",
         [](const std::string& day, const std::string&) {
           ASSERT_TRUE(WriteFile(day, "theirs\n"));
           ASSERT_EQ(::chown(day.c_str(), kNobody, kNobody), 0);
         },
         "owned by uid 65534, neither root, this program's user nor the log directory's owner"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir top;
    const std::string dir = top / "logs";
    fs::create_directory(dir);
    const std::string elsewhere = top / "elsewhere";
    ASSERT_TRUE(WriteFile(elsewhere, "theirs\n"));
    const std::string day = DayName(2024, 3, 9);
    const std::string today = dir + "/" + day;
    const std::string rotated = today + ".01";
    ASSERT_TRUE(WriteFile(today, std::string(kMB - 2, 'f') + "\n"));  // one byte short
    logtest::SetRealtime(logtest::LocalTime(2024, 3, 9, 12, 0, 0));
    auto log = Create(dir, MakeConfig("yes", "1", "10"));
    fs::rename(today, rotated);
    c.plant(today, elsewhere);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_OPEN), 0);
    const sysio::internal::UniqueFd closeWatch(watch);

    const std::string pad(100000, 'p');
    testsupport::StdoutCapture capture;
    int opens = 0;
    for (int i = 0; i < 15; ++i) {
      log->Print(4, -1, fmt::format("r{:02} {}", i, pad));
      opens += OpensOf(watch, day);
    }
    logtest::AdvanceMonotonicMs(1000);
    log->Print(4, -1, "a second later");
    const int opensLater = OpensOf(watch, day);
    const std::string printed = capture.Stop();
    EXPECT_EQ(opens, 1) << "tries within the first second";
    EXPECT_EQ(opensLater, 1) << "tries a second later";

    // 1 MB and 10 records of 100 kB stay below 2 MB; the 11th to the 15th
    // would not, a short one still fits.
    const auto kept = Texts(rotated);
    ASSERT_EQ(kept.size(), 12u) << fs::file_size(rotated);
    EXPECT_EQ(kept[10].substr(0, 16), "[INFO][-1]> r09 ");
    EXPECT_EQ(kept[11], "[INFO][-1]> a second later");
    EXPECT_LE(fs::file_size(rotated), 2 * kMB);
    const std::string dropped =
        "Code: 4, Message: File Open Error, Error: write " + today +
        ": the day's file does not open under this name, and the file written so far, which "
        "takes its records meanwhile, has reached twice the rotation size of 1 MB: records are "
        "dropped until the day's file opens";
    const std::string refused =
        "Code: 4, Message: File Open Error, Error: open " + today + ": " + c.why;
    const auto lines = SplitLines(printed);
    ASSERT_EQ(lines.size(), 2u) << printed;
    EXPECT_TRUE(lines[0].ends_with(refused)) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(dropped)) << lines[1];
    EXPECT_EQ(ReadFile(elsewhere), "theirs\n");

    // The name is free again: followed within a second, into a fresh file.
    fs::remove(today);
    logtest::AdvanceMonotonicMs(1000);
    log->Print(4, -1, "followed");
    EXPECT_EQ(Texts(today), std::vector<std::string>{"[INFO][-1]> followed"});

    // Back to normal: the same again is reported again. The fresh file has
    // grown to twice the threshold (another process's records) when it is
    // rotated away and the name taken once more.
    std::ofstream(today, std::ios::app) << std::string(2 * kMB, 'o');
    fs::rename(today, today + ".02");
    c.plant(today, elsewhere);
    testsupport::StdoutCapture again;
    log->Print(4, -1, "dropped again");
    const auto linesAgain = SplitLines(again.Stop());
    ASSERT_EQ(linesAgain.size(), 2u);
    EXPECT_TRUE(linesAgain[0].ends_with(refused)) << linesAgain[0];
    EXPECT_TRUE(linesAgain[1].ends_with(dropped)) << linesAgain[1];
  }
}

// With rotation off, a new date whose file has already reached the threshold
// opens no file, as creation opens none: its records are dropped. The date
// after has a file again.
TEST_F(LogHeldTest, RotationOffNewDateAtTheThresholdOpensNoFile) {
  const std::string full(kMB, 'f');
  ASSERT_TRUE(WriteFile(tmp_ / DayName(2024, 3, 10), full));
  logtest::SetRealtime(logtest::LocalTime(2024, 3, 9, 23, 0, 0));
  auto log = Create(tmp_.path(), MakeConfig("no", "1", "10"));
  log->Print(4, -1, "on the 9th");
  logtest::SetRealtime(logtest::LocalTime(2024, 3, 10, 0, 0, 1));
  log->Print(4, -1, "dropped on the 10th");
  EXPECT_FALSE(log->HasLogFile());
  EXPECT_EQ(log->LogFileName(), tmp_ / DayName(2024, 3, 10));
  logtest::SetRealtime(logtest::LocalTime(2024, 3, 11, 0, 0, 1));
  log->Print(4, -1, "on the 11th");
  EXPECT_EQ(ReadFile(tmp_ / DayName(2024, 3, 10)), full);
  EXPECT_EQ(Texts(tmp_ / DayName(2024, 3, 9)), std::vector<std::string>{"[INFO][-1]> on the 9th"});
  EXPECT_EQ(Texts(tmp_ / DayName(2024, 3, 11)),
            std::vector<std::string>{"[INFO][-1]> on the 11th"});
}

// The log directory removed with everything in it: a new date creates
// nothing, neither the directory nor its file, and says why once.
TEST_F(LogHeldTest, NoDirectoryIsMadeAfterCreation) {
  logtest::SetRealtime(logtest::LocalTime(2024, 3, 9, 23, 0, 0));
  auto log = Create(tmp_ / "a/logs", MakeConfig("yes", "1", "10"));
  fs::remove_all(tmp_ / "a");
  logtest::SetRealtime(logtest::LocalTime(2024, 3, 10, 0, 0, 1));
  testsupport::StdoutCapture capture;
  log->Print(4, -1, "nowhere");
  log->Print(4, -1, "nowhere either");
  const std::string printed = capture.Stop();
  EXPECT_FALSE(fs::exists(tmp_ / "a"));
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  EXPECT_NE(printed.find("Error: open " + tmp_ / "a/logs/" + DayName(2024, 3, 10) +
                         ": no such file or directory\n"),
            std::string::npos)
      << printed;
}

// A status query of the day's name that fails for another reason than its
// absence (here the directory lost its search permission) writes the status
// record into the file held instead of the caller's record; nothing is
// reported on standard output. Run as another account: root is not refused.
TEST_F(LogHeldTest, StatusQueryRefusedWritesTheStatusRecord) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  fs::permissions(tmp_.path(), fs::perms(0755));
  const std::string dir = tmp_ / "logs";
  fs::create_directory(dir);
  ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  const std::string outcome = AsNobody([&]() -> std::string {
    LogConfig conf = MakeConfig("yes", "1", "10");
    auto [log, err] = CreateTeskLog(&conf, 0, 0, dir, 0);
    if (err != nullptr) return "creation failed";
    log->Print(4, -1, "a1");
    const std::string name = log->LogFileName();
    if (::chmod(dir.c_str(), 0600) != 0) return "chmod";
    testsupport::StdoutCapture capture;
    log->Print(4, -1, "a2");
    const std::string printed = capture.Stop();
    ::chmod(dir.c_str(), 0755);
    const auto texts = Texts(name);
    const std::vector<std::string> want = {"[INFO][-1]> a1",
                                           "Could not get log file(" + name + ") size"};
    if (texts != want) {
      std::string holds = "the file holds:";
      for (const std::string& text : texts) holds += " | " + text;
      return holds;
    }
    return printed.empty() ? "" : "reported: " + printed;
  });
  EXPECT_EQ(outcome, "");
}

// Standard output is a pipe that is full and that nobody reads, as a
// terminal scrolled back or a stopped reader leave it. A record whose report
// waits there holds up no other thread: their records, and its own, are in
// the file while the report waits.
TEST(LogReportTest, ReportWaitingOnAFullOutputHoldsUpNoOtherRecord) {
  TempDir dir;
  const std::string outcome = testsupport::RunInChild([&]() -> std::string {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "pipe";
    if (::fcntl(out[1], F_SETFL, O_NONBLOCK) != 0) return "nonblock";
    const std::string block(4096, 'o');
    while (::write(out[1], block.data(), block.size()) > 0) {
    }
    if (::fcntl(out[1], F_SETFL, 0) != 0 || ::dup2(out[1], STDOUT_FILENO) < 0) return "dup2";

    LogConfig conf = MakeConfig("yes", "1", "10");
    // Named, not a structured binding: the threads below capture the logger.
    auto created = CreateTeskLog(&conf, 0, 0, dir.path(), 0);
    if (created.second != nullptr) return "creation failed";
    const auto& log = created.first;
    const std::string name = log->LogFileName();
    const std::string held = dir.path() + "/held";
    log->Print(4, -1, "first");
    // The day's name moved on and replaced by a link: following it fails,
    // which the first record to try reports.
    if (::rename(name.c_str(), held.c_str()) != 0 || ::symlink("/dev/null", name.c_str()) != 0)
      return "cannot plant";
    std::thread a([&] { log->Print(4, -1, "from a"); });
    std::thread b([&] { log->Print(4, -1, "from b"); });
    const bool written = testsupport::WaitFor(
        [&] {
          const auto texts = Texts(held);
          return std::count(texts.begin(), texts.end(), "[INFO][-1]> from a") == 1 &&
                 std::count(texts.begin(), texts.end(), "[INFO][-1]> from b") == 1;
        },
        std::chrono::seconds(5));
    // Let the report through, whatever happened.
    std::thread drain([&] {
      char chunk[4096];
      while (::read(out[0], chunk, sizeof chunk) > 0) {
      }
    });
    a.join();
    b.join();
    ::close(STDOUT_FILENO);
    ::close(out[1]);
    drain.join();
    return written ? "" : "records waited for the report";
  });
  EXPECT_EQ(outcome, "");
}

}  // namespace
}  // namespace tesk
