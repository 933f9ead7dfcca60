// The logger's held directory and day's file on their own.
#include "tesklog/internal/dayfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tesklog/internal/logdirectory.h"
#include "testsupport/account.h"
#include "testsupport/files.h"
#include "testsupport/tempdir.h"

namespace tesk::log_internal {
namespace {

namespace fs = std::filesystem;
using testsupport::ListNames;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

constexpr uid_t kNobody = testsupport::kUnprivilegedUid;
constexpr uid_t kThirdAccount = 12345;

bool IsRoot() {
  return ::geteuid() == 0;
}

// Whatever the path names later, the directory held is where everything
// happens: a rename of it, and a directory or link planted under its old
// name, change nothing.
TEST(LogDirectoryTest, WorksInTheDirectoryHeldWhateverItsPathNamesLater) {
  const TempDir top;
  fs::create_directories(top / "a/logs");
  auto held = LogDirectory::Hold(top / "a/./logs/");
  ASSERT_TRUE(held) << held.error().Text();
  fs::rename(top / "a", top / "moved");
  fs::create_directories(top / "elsewhere");
  fs::create_directory_symlink(top / "elsewhere", top / "a");

  ASSERT_TRUE(held->OpenLogFile("day"));
  EXPECT_TRUE(held->Status("day"));
  ASSERT_TRUE(held->RenameNoReplace("day", "day.01"));
  auto entries = held->List();
  ASSERT_TRUE(entries) << entries.error().Text();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().name, "day.01");
  EXPECT_GT(held->AvailableBytes(), 0u);
  EXPECT_EQ(ListNames(top / "moved/logs"), std::vector<std::string>{"day.01"});
  EXPECT_EQ(ListNames(top / "elsewhere"), std::vector<std::string>{});

  ASSERT_TRUE(held->Remove("day.01"));
  EXPECT_EQ(held->Status("day.01").error().code, ENOENT);
}

TEST(LogDirectoryTest, HoldMakesWhatIsMissingAndSaysWhyItCannot) {
  const TempDir top;
  top.Write("plain", "");
  auto made = LogDirectory::Hold(top / "x/y");
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_TRUE(fs::is_directory(top / "x/y"));
  auto refused = LogDirectory::Hold(top / "plain/logs");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "not a directory");
}

// What may be opened as a log file: a regular file with one name, owned by
// root, the program's user or the directory's owner; anything else is
// refused and left as it was.
TEST(LogDirectoryTest, OpensOnlyARegularFileOfTheLogsOwnAccounts) {
  struct Case {
    const char* name;
    uid_t directoryOwner;
    std::function<void(const std::string& file, const std::string& elsewhere)> plant;
    const char* why;  // "" when accepted
    bool needsRoot;
  };
  const auto fileOf = [](uid_t owner) {
    return [owner](const std::string& file, const std::string&) {
      ASSERT_TRUE(WriteFile(file, "before\n"));
      ASSERT_EQ(::chown(file.c_str(), owner, owner), 0);
    };
  };
  const std::vector<Case> cases = {
      {"missing: created", 0, [](const std::string&, const std::string&) {}, "", false},
      {"root's file", 0, fileOf(0), "", true},
      {"the directory owner's file", kNobody, fileOf(kNobody), "", true},
      {"another account's file", 0, fileOf(kNobody),
       "owned by uid 65534, neither root, this program's user nor the log directory's owner", true},
      {"a third account's file in the owner's directory", kNobody, fileOf(kThirdAccount),
       "owned by uid 12345, neither root, this program's user nor the log directory's owner", true},
      {"symbolic link", 0,
       [](const std::string& file, const std::string& elsewhere) {
         ASSERT_TRUE(WriteFile(elsewhere, "before\n"));
         fs::create_symlink(elsewhere, file);
       },
       "too many levels of symbolic links", false},
      {"dangling symbolic link", 0,
       [](const std::string& file, const std::string& elsewhere) {
         fs::create_symlink(elsewhere, file);
       },
       "too many levels of symbolic links", false},
      {"FIFO", 0,
       [](const std::string& file, const std::string&) {
         ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0);
       },
       "not a regular file", false},
      {"hard link", 0,
       [](const std::string& file, const std::string& elsewhere) {
         ASSERT_TRUE(WriteFile(elsewhere, "before\n"));
         ASSERT_EQ(::link(elsewhere.c_str(), file.c_str()), 0);
       },
       "hard link count 2, not 1", false},
      {"directory", 0,
       [](const std::string& file, const std::string&) { fs::create_directory(file); },
       "is a directory", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !IsRoot()) continue;  // files of other owners need root
    const TempDir top;
    const std::string dir = top / "logs";
    fs::create_directory(dir);
    if (IsRoot()) {
      ASSERT_EQ(::chown(dir.c_str(), c.directoryOwner, 0), 0);
    }
    const std::string file = dir + "/day";
    const std::string elsewhere = top / "elsewhere";
    c.plant(file, elsewhere);
    auto held = LogDirectory::Hold(dir);
    ASSERT_TRUE(held) << held.error().Text();
    EXPECT_EQ(held->Owner(), IsRoot() ? c.directoryOwner : ::geteuid());

    auto opened = held->OpenLogFile("day");
    if (*c.why == '\0') {
      ASSERT_TRUE(opened) << opened.error().Text();
      EXPECT_TRUE(S_ISREG(opened->status.st_mode));
      EXPECT_EQ(::write(opened->fd.get(), "after\n", 6), 6);
      EXPECT_TRUE(ReadFile(file).ends_with("after\n"));
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().Text(), c.why);
      EXPECT_FALSE(fs::exists(elsewhere) && ReadFile(elsewhere) != "before\n");
      if (fs::is_regular_file(fs::symlink_status(file))) {
        EXPECT_EQ(ReadFile(file), "before\n");
      }
    }
  }
}

class DayFileTest : public testing::Test {
 protected:
  void SetUp() override {
    auto held = LogDirectory::Hold(tmp_.path());
    ASSERT_TRUE(held) << held.error().Text();
    directory_ = std::make_unique<LogDirectory>(std::move(*held));
  }
  struct stat StatusOf(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(::lstat((tmp_ / name).c_str(), &st), 0) << name;
    return st;
  }

  TempDir tmp_;
  std::unique_ptr<LogDirectory> directory_;
};

// A failed open keeps the file held, and Failing() tells a run of failures
// from its first; the next open that succeeds ends the run.
TEST_F(DayFileTest, OpenReplacesTheFileHeldAndAFailureKeepsIt) {
  DayFile file(tmp_ / "teskov.log-20240309", 20240309, 0);
  EXPECT_EQ(file.Base(), "teskov.log-20240309");
  ASSERT_TRUE(file.Open(*directory_));
  EXPECT_TRUE(file.Holds(StatusOf("teskov.log-20240309")));
  file.Append("one\n");

  fs::rename(tmp_ / "teskov.log-20240309", tmp_ / "moved");
  ASSERT_EQ(::mkfifo((tmp_ / "teskov.log-20240309").c_str(), 0666), 0);
  const sysio::Result<void> refused = file.Open(*directory_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "not a regular file");
  EXPECT_TRUE(file.Failing());
  EXPECT_TRUE(file.Holds(StatusOf("moved")));
  file.Append("two\n");
  EXPECT_EQ(ReadFile(tmp_ / "moved"), "one\ntwo\n");

  fs::remove(tmp_ / "teskov.log-20240309");
  ASSERT_TRUE(file.Open(*directory_));
  EXPECT_FALSE(file.Failing());
  EXPECT_TRUE(file.Holds(StatusOf("teskov.log-20240309")));
  EXPECT_FALSE(file.Holds(StatusOf("moved")));
}

// A new date's file that does not open is tried again no sooner than a
// second later; meanwhile the day's file stays what it was.
TEST_F(DayFileTest, AnotherDateThatDoesNotOpenIsTriedAgainAtMostOnceASecond) {
  DayFile file(tmp_ / "teskov.log-20240309", 20240309, 100);
  ASSERT_TRUE(file.Open(*directory_));
  fs::create_directory(tmp_ / "teskov.log-20240310");
  const std::string tomorrow = tmp_ / "teskov.log-20240310";
  constexpr std::int64_t kSecond = 1'000'000'000;

  const auto tryAt = [&](std::int64_t nowNs) {
    return file.OpenDate(*directory_, tomorrow, 20240310, 200, nowNs);
  };
  sysio::Result<void> first = tryAt(5 * kSecond);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "is a directory");
  EXPECT_EQ(file.FailedDate(), 20240310);
  EXPECT_FALSE(file.Failing()) << "the day's own file is fine";
  fs::remove(tomorrow);
  sysio::Result<void> soon = tryAt(6 * kSecond - 1);
  ASSERT_FALSE(soon);
  EXPECT_EQ(soon.error().code, EAGAIN);
  EXPECT_FALSE(fs::exists(tomorrow)) << "tried within the second";
  EXPECT_EQ(file.Day(), 20240309);
  EXPECT_EQ(file.Name(), tmp_ / "teskov.log-20240309");
  EXPECT_TRUE(file.Holds(StatusOf("teskov.log-20240309")));

  ASSERT_TRUE(tryAt(6 * kSecond));
  EXPECT_EQ(file.Day(), 20240310);
  EXPECT_EQ(file.When(), 200);
  EXPECT_EQ(file.Name(), tomorrow);
  EXPECT_TRUE(file.Holds(StatusOf("teskov.log-20240310")));
  EXPECT_EQ(file.FailedDate(), 0);
}

TEST_F(DayFileTest, NamedWithoutAFileHoldsNone) {
  DayFile file(tmp_ / "teskov.log-20240309", 20240309, 0);
  ASSERT_TRUE(file.Open(*directory_));
  file.NameWithoutFile(tmp_ / "teskov.log-20240310", 20240310, 1);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(file.Base(), "teskov.log-20240310");
  file.Append("nowhere\n");
  EXPECT_EQ(ListNames(tmp_.path()), std::vector<std::string>{"teskov.log-20240309"});
  EXPECT_EQ(ReadFile(tmp_ / "teskov.log-20240309"), "");
}

TEST(DayFileNameTest, ShownPathCutsWhatNoSystemCallWouldTake) {
  EXPECT_EQ(DayFileName("/var/log/x/", 0).substr(0, 23), "/var/log/x//teskov.log-");
  const std::string longPath(5000, 'p');
  EXPECT_EQ(ShownPath("/short"), "/short");
  EXPECT_EQ(ShownPath(longPath), std::string(256, 'p') + "... (5000 bytes)");
  EXPECT_EQ(OpenFailureText("/l/day", sysio::Error{ELOOP, "too many levels of symbolic links"}),
            "open /l/day: too many levels of symbolic links");
}

}  // namespace
}  // namespace tesk::log_internal
