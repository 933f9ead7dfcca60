#include "tesklog/tesklog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "teskerror/teskerrordef.h"
#include "tesklog/logtest_support.h"
#include "testsupport/account.h"
#include "testsupport/output.h"

namespace tesk {
namespace {

using logtest::MakeConfig;
using testsupport::ListNames;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(LogIdsTest, LevelNamesMatchExactly) {
  for (std::int64_t id = 0; id < LOG_LEVEL_MAX; ++id)
    EXPECT_EQ(GetLogLevelID(TeskLogLevelStr[id]), id) << TeskLogLevelStr[id];
  EXPECT_EQ(GetLogLevelID("WARN"), 5);
  EXPECT_EQ(GetLogLevelID("STATISTICS"), 3);
  for (const char* other : {"info", "STATIS", "", "INFO ", "Debug"})
    EXPECT_EQ(GetLogLevelID(other), -1) << '"' << other << '"';
}

TEST(LogIdsTest, OnlyExactFileSelectsFileOutput) {
  EXPECT_EQ(GetLogOutputID("FILE"), 2147483648);
  for (const char* other : {"file", "STDOUT", "", "FILE "})
    EXPECT_EQ(GetLogOutputID(other), 1073741824) << '"' << other << '"';
}

struct RotationTextCase {
  const char* yesno;
  const char* size;
  const char* num;
  bool isRotate;
  std::int64_t logSize;
  std::int64_t rotateNum;
};

TEST(TeskLogCreationTest, RotationSettingsFromConfigurationTexts) {
  const RotationTextCase cases[] = {
      {"yes", "", "150", true, 30, 99},
      {"Y", "5", "0", false, 5, 0},
      {"YES", "-3", "x", true, -3, 10},
      {"Yes", " 5", "5 ", true, 30, 10},
      {"", "99999999999999999999", "+7", false, 30, 7},
      {"yEs", "0", "-4", true, 0, -4},
      {"no", "+-1", "99", false, 30, 99},
  };
  for (const auto& c : cases) {
    LogConfig conf = MakeConfig(c.yesno, c.size, c.num);
    TeskLog log(&conf, 0, LOG_OUTPUT_FILE, "/nonexistent", 0);
    SCOPED_TRACE(std::string(c.yesno) + "|" + c.size + "|" + c.num);
    EXPECT_EQ(log.isRotate, c.isRotate);
    EXPECT_EQ(log.checkLogRotate(), c.isRotate);
    EXPECT_EQ(log.logSize, c.logSize);
    EXPECT_EQ(log.rotateNum, c.rotateNum);
  }
}

TEST(TeskLogCreationTest, FileNamedAfterLocalDateWithPathUnchanged) {
  LogConfig conf = MakeConfig("yes", "1", "5");
  conf.DelConfig = {90, 2};
  TeskLog log(&conf, 4, LOG_OUTPUT_FILE, "/var/tmp/x/", 7);
  std::tm local{};
  const std::time_t created = log.CurrentDate();
  localtime_r(&created, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y%m%d", &local);
  EXPECT_EQ(log.LogFileName(), std::string("/var/tmp/x//teskov.log-") + date);
  EXPECT_EQ(log.Path, "/var/tmp/x/");
  EXPECT_EQ(log.DiskLimit, 7);
  EXPECT_EQ(log.DelDay, 90);
  EXPECT_EQ(log.DelHour, 2);
  EXPECT_EQ(log.conf, &conf);
  EXPECT_FALSE(log.DiskFullWritten());
  EXPECT_FALSE(log.HasLogFile());
}

TEST(TeskLogCreationTest, CreatesMissingDirectoriesAndOpensForAppending) {
  TempDir tmp;
  LogConfig conf = MakeConfig("no", "", "");
  const mode_t oldMask = umask(022);
  auto [log, err] = CreateTeskLog(&conf, 0, LOG_OUTPUT_FILE, tmp.path() + "/a/b", 0);
  umask(oldMask);
  ASSERT_EQ(err, nullptr);
  ASSERT_TRUE(log->HasLogFile());

  struct stat st {};
  ASSERT_EQ(stat((tmp.path() + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // 0777 less the mask
  ASSERT_EQ(stat(log->LogFileName().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // 0666 less the mask
  // The logger's own descriptor of the file, found among the process's.
  int fd = -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == log->LogFileName())
      fd = std::stoi(entry.path().filename().string());
  }
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  const int flags = fcntl(fd, F_GETFL);
  EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
  EXPECT_TRUE(flags & O_APPEND);
}

TEST(TeskLogCreationTest, ExistingFileBelowThresholdIsAppendedNotTruncated) {
  TempDir tmp;
  LogConfig conf = MakeConfig("yes", "1", "10");
  TeskLog log(&conf, 0, LOG_OUTPUT_FILE, tmp.path(), 0);
  const std::string old(1048575, 'o');  // one byte short of the 1 MB threshold
  ASSERT_TRUE(WriteFile(log.LogFileName(), old));
  ASSERT_EQ(log.OpenAtCreation(), nullptr);
  log.Print(LOG_LEVEL_INFO, -1, "appended");
  const std::string content = ReadFile(log.LogFileName());
  EXPECT_EQ(content.substr(0, old.size()), old);
  EXPECT_NE(content.find("[INFO][-1]> appended\n", old.size()), std::string::npos);
  EXPECT_EQ(ListNames(tmp.path()).size(), 1u);
}

// One row per way creation can end; every row starts from an empty temporary
// directory that `prepare` fills.
struct CreationCase {
  const char* name;
  const char* yesno;
  std::function<std::string(const std::string& dir, const std::string& base)> prepare;  // -> Path
  bool fileOpen;
  TeskError* error;
  const char* printed;                  // text expected on standard output, "" for nothing
  std::vector<std::string> namesAfter;  // relative to base; "" is base itself
};

TEST(TeskLogCreationTest, EachWayCreationEnds) {
  const std::string mb(1048576, 'x');
  const std::vector<CreationCase> cases = {
      {"directory cannot be created",
       "yes",
       [](const std::string& dir, const std::string&) {
         WriteFile(dir + "/plain", "not a directory");
         return dir + "/plain/logs";
       },
       false,
       nullptr,
       "Code: 5, Message: File Open Error, Error: mkdir ",
       {}},
      {"file cannot be opened",
       "yes",
       [](const std::string& dir, const std::string& base) {
         std::filesystem::create_directory(dir + "/" + base);
         return dir;
       },
       false,
       TESKERRFileOpen,
       "Code: 4, Message: File Open Error, Error: open ",
       {""}},
      {"rotation due with the day's budget used up",
       "yes",
       [&](const std::string& dir, const std::string& base) {
         WriteFile(dir + "/" + base, mb);
         WriteFile(dir + "/" + base + ".01", "older");
         WriteFile(dir + "/" + base + ".02", "oldest");
         return dir;
       },
       false,
       nullptr,
       "",
       {"", ".01", ".02"}},
      {"rotation due with 100 of today's files",
       "yes",
       [&](const std::string& dir, const std::string& base) {
         WriteFile(dir + "/" + base, mb);
         for (int i = 1; i < 100; ++i) WriteFile(dir + "/" + base + fmt::format(".{:02}", i), "");
         return dir;
       },
       false,
       nullptr,
       "",
       {}},
      {"rotation off with the file at the threshold",
       "no",
       [&](const std::string& dir, const std::string& base) {
         WriteFile(dir + "/" + base, mb);
         return dir;
       },
       false,
       nullptr,
       "",
       {""}},
      {"rotation due within the budget",
       "yes",
       [&](const std::string& dir, const std::string& base) {
         WriteFile(dir + "/" + base, mb);
         WriteFile(dir + "/" + base + ".01", "older");
         return dir;
       },
       true,
       nullptr,
       "",
       {"", ".01", ".02"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    LogConfig conf = MakeConfig(c.yesno, "1", "3");
    const std::string base =
        TeskLog(&conf, 0, 0, tmp.path(), 0).LogFileName().substr(tmp.path().size() + 1);
    const std::string path = c.prepare(tmp.path(), base);

    testsupport::StdoutCapture capture;
    auto [log, err] = CreateTeskLog(&conf, 0, LOG_OUTPUT_FILE, path, 0);
    const std::string printed = capture.Stop();

    EXPECT_EQ(log->HasLogFile(), c.fileOpen);
    EXPECT_EQ(err, c.error);
    if (*c.printed == '\0') {
      EXPECT_EQ(printed, "");
    } else {
      // Depth 0 stamps the report operation's own position.
      EXPECT_EQ(printed.rfind("[teskerror.cpp:", 0), 0u) << printed;
      EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    }
    if (!c.namesAfter.empty()) {
      std::vector<std::string> want;
      for (const auto& suffix : c.namesAfter) want.push_back(base + suffix);
      EXPECT_EQ(ListNames(tmp.path()), want);
    }
  }
}

// Another account may plant anything under the day's name in a log directory
// it can write: the logger never appends through a link, symbolic or hard,
// never creates the file a dangling link names, never blocks on a FIFO. Each
// is an open failure.
TEST(TeskLogCreationTest, PlantedLinkOrFifoIsRefusedAsAnOpenFailure) {
  struct Case {
    const char* name;
    std::function<void(const std::string& logFile, const std::string& target)> plant;
    const char* cause;
    bool targetExists;  // the link's target before and after
  };
  const std::vector<Case> cases = {
      {"link to an existing file",
       [](const std::string& logFile, const std::string& target) {
         WriteFile(target, "root's own\n");
         std::filesystem::create_symlink(target, logFile);
       },
       "too many levels of symbolic links", true},
      {"dangling link",
       [](const std::string& logFile, const std::string& target) {
         std::filesystem::create_symlink(target, logFile);
       },
       "too many levels of symbolic links", false},
      {"FIFO",
       [](const std::string& logFile, const std::string&) {
         ASSERT_EQ(mkfifo(logFile.c_str(), 0666), 0);
       },
       "not a regular file", false},
      // Where hard links are not protected, any account that can write the
      // directory can give another account's file the day's name.
      {"hard link to a file only its owner may read",
       [](const std::string& logFile, const std::string& target) {
         WriteFile(target, "root's own\n");
         ASSERT_EQ(chmod(target.c_str(), 0600), 0);
         ASSERT_EQ(link(target.c_str(), logFile.c_str()), 0);
       },
       "hard link count 2, not 1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir logs;
    TempDir elsewhere;
    const std::string target = elsewhere.path() + "/secret";
    LogConfig conf = MakeConfig("yes", "1", "10");
    const std::string logFile = TeskLog(&conf, 0, 0, logs.path(), 0).LogFileName();
    c.plant(logFile, target);

    testsupport::StdoutCapture capture;
    auto [log, err] = CreateTeskLog(&conf, 0, LOG_OUTPUT_FILE, logs.path(), 0);
    const std::string printed = capture.Stop();
    log->Print(LOG_LEVEL_INFO, -1, "must go nowhere");

    EXPECT_EQ(err, TESKERRFileOpen);
    EXPECT_FALSE(log->HasLogFile());
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    EXPECT_NE(printed.find("Code: 4, Message: File Open Error, Error: open " + logFile + ": " +
                           c.cause + "\n"),
              std::string::npos)
        << printed;
    EXPECT_EQ(std::filesystem::exists(target), c.targetExists);
    if (c.targetExists) {
      EXPECT_EQ(ReadFile(target), "root's own\n");
    }
  }
}

// The log PATH runs through a directory that every account may write (as
// /tmp), where another account has put a symbolic link. Creation follows a
// link only when root or the program's own user owns it; any other link is
// refused as a directory that cannot be made, and nothing is created where it
// points.
TEST(TeskLogCreationTest, LinkInTheLogPathIsFollowedOnlyWhenRootOrTheProgramOwnsIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
  constexpr uid_t kNobody = testsupport::kUnprivilegedUid;
  constexpr uid_t kThirdAccount = 12345;
  struct Case {
    const char* name;
    uid_t linkOwner;
    bool programIsNobody;
    bool followed;
  };
  const Case cases[] = {
      {"planted by nobody, program root", kNobody, false, false},
      {"root's link, program root", 0, false, true},
      {"the program's own link, program nobody", kNobody, true, true},
      {"a third account's link, program nobody", kThirdAccount, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir top;
    std::filesystem::permissions(top.path(), std::filesystem::perms(0755));
    const std::string open = top.path() + "/open";      // writable by every account
    const std::string chosen = top.path() + "/chosen";  // where the link points
    for (const std::string& d : {open, chosen}) {
      ASSERT_TRUE(std::filesystem::create_directory(d));
      std::filesystem::permissions(d, std::filesystem::perms(0777));
    }
    const std::string link = open + "/logs";
    if (c.linkOwner == kNobody && !c.programIsNobody) {
      const std::string planted = testsupport::RunInChild([&]() -> std::string {
        if (!testsupport::GiveUpRoot()) return "cannot give up root";
        return symlink(chosen.c_str(), link.c_str()) == 0 ? "" : std::strerror(errno);
      });
      ASSERT_EQ(planted, "");
    } else {
      ASSERT_EQ(symlink(chosen.c_str(), link.c_str()), 0);
      ASSERT_EQ(lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);
    }
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, c.linkOwner);

    const std::string outcome = testsupport::RunInChild([&]() -> std::string {
      if (c.programIsNobody && !testsupport::GiveUpRoot()) return "cannot give up root";
      LogConfig conf = MakeConfig("no", "", "");
      testsupport::StdoutCapture capture;
      auto [log, err] = CreateTeskLog(&conf, 0, 0, link + "/sub", 0);
      const std::string printed = capture.Stop();
      const bool created = std::filesystem::exists(chosen + "/sub");
      if (c.followed) {
        if (!printed.empty()) return "report: " + printed;
        if (!created || !log->HasLogFile()) return "the link was not followed";
        return "";
      }
      const std::string want = fmt::format(
          "Code: 5, Message: File Open Error, Error: mkdir {0}/sub: {0} is a symbolic link owned "
          "by uid {1}, neither root nor this program's user: to have it followed, chown -h root "
          "{0}\n",
          link, c.linkOwner);
      if (printed.find(want) == std::string::npos) return "report: " + printed;
      if (created || log->HasLogFile()) return "created where the link points";
      return err == nullptr ? "" : "an error result";
    });
    EXPECT_EQ(outcome, "");
  }
}

// Creation that runs out of memory (a huge PATH in a small address space)
// ends as when the file cannot be opened, with a cause, instead of ending the
// process; the logger exists and drops its records. The test makes the names
// exceed the memory creation may use, which fails as a real shortage does.
TEST(TeskLogCreationTest, RunningOutOfMemoryIsAnOpenFailureNotAnAbort) {
  TempDir tmp;
  struct Case {
    std::string path;
    std::string shown;
  };
  const std::string longPath = tmp.path() + "/" + std::string(5000, 'p');
  const Case cases[] = {
      {tmp.path() + "/logs", tmp.path() + "/logs"},
      {longPath, longPath.substr(0, 256) + fmt::format("... ({} bytes)", longPath.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.size());
    LogConfig conf = MakeConfig("yes", "1", "10");
    testsupport::StdoutCapture capture;
    auto [log, err] = CreateTeskLog(&conf, 0, 0, c.path, 0, {.memoryForNames = 16});
    const std::string printed = capture.Stop();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(err, TESKERRFileOpen);
    EXPECT_NE(printed.find("Code: 4, Message: File Open Error, Error: open " + c.shown +
                           ": cannot allocate memory\n"),
              std::string::npos)
        << printed.substr(0, 400);
    EXPECT_FALSE(log->HasLogFile());
    log->Print(LOG_LEVEL_INFO, -1, "dropped");
    EXPECT_EQ(ListNames(tmp.path()), std::vector<std::string>{}) << "nothing was created";
  }
}

TEST(TeskLogCreationTest, RotationAtStartShiftsAndOpensFreshFile) {
  TempDir tmp;
  LogConfig conf = MakeConfig("YES", "1", "10");
  TeskLog log(&conf, 0, LOG_OUTPUT_FILE, tmp.path(), 0);
  const std::string full(1048576, 'b');
  ASSERT_TRUE(WriteFile(log.LogFileName(), full));
  ASSERT_TRUE(WriteFile(log.LogFileName() + ".01", "older"));
  ASSERT_EQ(log.OpenAtCreation(), nullptr);
  ASSERT_TRUE(log.HasLogFile());
  EXPECT_EQ(ReadFile(log.LogFileName()), "");
  EXPECT_EQ(ReadFile(log.LogFileName() + ".01"), full);
  EXPECT_EQ(ReadFile(log.LogFileName() + ".02"), "older");
}

// gTeskLog can be created once per process, so this runs in a child.
TEST(NewTeskLogTest, FirstCallCreatesLaterCallsReturnSameLogger) {
  TempDir tmp;
  const std::string outcome = testsupport::RunInChild([&]() -> std::string {
    LogConfig first = MakeConfig("no", "", "");
    LogConfig second = MakeConfig("yes", "5", "5");
    // The first creation fails to open: its error comes back once.
    std::filesystem::create_directory(tmp.path() + "/logs");
    const std::string failing = tmp.path() + "/logs";
    TeskLog probe(&first, 0, 0, failing, 0);
    std::filesystem::create_directory(probe.LogFileName());  // a directory where the file goes
    testsupport::StdoutCapture capture;
    auto [log1, err1] = NewTeskLog(&first, 3, LOG_OUTPUT_FILE, failing, 0);
    (void)capture.Stop();  // silences the failed creation's report
    auto [log2, err2] = NewTeskLog(&second, 6, LOG_OUTPUT_STDOUT, tmp.path() + "/other", 9);
    std::string failures;
    if (log1 == nullptr || log1 != gTeskLog) failures += "first call did not return gTeskLog; ";
    if (err1 != TESKERRFileOpen) failures += "first call lost its error; ";
    if (log2 != log1) failures += "second call returned another logger; ";
    if (err2 != nullptr) failures += "second call returned an error; ";
    if (log1 && (log1->Level != 3 || log1->conf != &first || log1->DiskLimit != 0))
      failures += "second call changed the logger; ";
    if (std::filesystem::exists(tmp.path() + "/other"))
      failures += "second call made a directory; ";
    return failures;
  });
  EXPECT_EQ(outcome, "");
}

TEST(TeskLogDelLogTest, RemovesOnlyLogFilesOfDaysBeyondThePeriod) {
  TempDir tmp;
  LogConfig conf = MakeConfig("no", "", "");
  conf.DelConfig.DelDay = 3;
  auto [log, err] = CreateTeskLog(&conf, 0, 0, tmp.path(), 0);
  ASSERT_EQ(err, nullptr);
  const auto dayName = [](int daysAgo) {
    std::time_t now = std::time(nullptr);
    std::tm day{};
    localtime_r(&now, &day);
    day.tm_mday -= daysAgo;
    day.tm_hour = 12;
    day.tm_isdst = -1;
    std::mktime(&day);
    char name[32];
    std::strftime(name, sizeof name, "teskov.log-%Y%m%d", &day);
    return std::string(name);
  };
  const std::vector<std::string> kept = {dayName(0) + ".01", dayName(2), dayName(2) + ".03",
                                         "notes.txt", "teskov.log-2000010x"};
  const std::vector<std::string> removed = {dayName(3), dayName(3) + ".01", dayName(40)};
  for (const auto& name : kept) WriteFile(tmp.path() + "/" + name, "k");
  for (const auto& name : removed) WriteFile(tmp.path() + "/" + name, "r");
  std::filesystem::create_directory(tmp.path() + "/" + dayName(10));  // directories stay

  log->DelLog();

  std::vector<std::string> want = kept;
  want.push_back(dayName(0));
  want.push_back(dayName(10));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ListNames(tmp.path()), want);
}

}  // namespace
}  // namespace tesk
