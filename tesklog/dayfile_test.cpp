// The logger's held directory and day's file on their own.
#include "tesklog/internal/dayfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tesklog/internal/logdirectory.h"
#include "testsupport/account.h"
#include "testsupport/child.h"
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

// A day's file that root creates in a directory another account owns is that
// account's, whichever way it was made; what existed under the name before
// (root's own file, a link, a second name of root's file) is never given
// away.
TEST(DayFileHandOverTest, RootsNewFileInAnAccountsDirectoryBecomesTheAccounts) {
  if (!IsRoot()) GTEST_SKIP() << "needs root: only a root process hands a file over";
  constexpr gid_t kNogroup = testsupport::kUnprivilegedGid;
  constexpr const char* kDay = "teskov.log-20240309";
  struct Case {
    const char* name;
    uid_t directoryOwner;
    std::function<void(const std::string& file, const std::string& rootsFile)> plant;
    std::function<sysio::Result<void>(const LogDirectory&, const std::string& file)> open;
    bool opens;
    uid_t fileOwner;  // of what the day's name holds afterwards
    gid_t fileGroup;
  };
  const auto nothing = [](const std::string&, const std::string&) {};
  const auto open = [](const LogDirectory& dir, const std::string& file) {
    DayFile day(file, 20240309, 0);
    return day.Open(dir);
  };
  const auto follow = [](const LogDirectory& dir, const std::string& file) {
    DayFile day(file, 20240309, 0);
    return day.Follow(dir, 0);
  };
  const auto newDate = [](const LogDirectory& dir, const std::string& file) {
    DayFile day(file + "-yesterday", 20240308, 0);
    return day.OpenDate(dir, file, 20240309, 0, 0);
  };
  const auto link = [](const std::string& file, const std::string& rootsFile) {
    fs::create_symlink(rootsFile, file);
  };
  const auto hardLink = [](const std::string& file, const std::string& rootsFile) {
    ASSERT_EQ(::link(rootsFile.c_str(), file.c_str()), 0);
  };
  const auto rootsOwn = [](const std::string& file, const std::string&) {
    ASSERT_TRUE(WriteFile(file, "root's\n"));
  };
  const std::vector<Case> cases = {
      {"created at the logger's start", kNobody, nothing, open, true, kNobody, kNogroup},
      {"created following the day's name", kNobody, nothing, follow, true, kNobody, kNogroup},
      {"created for a new date", kNobody, nothing, newDate, true, kNobody, kNogroup},
      {"created in root's own directory", 0, nothing, open, true, 0, 0},
      {"root's file made before", kNobody, rootsOwn, open, true, 0, 0},
      {"a link planted under the name", kNobody, link, open, false, kNobody, kNogroup},
      {"a second name of root's file", kNobody, hardLink, open, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir top;
    const std::string dir = top / "logs";
    fs::create_directory(dir);
    ASSERT_EQ(::chown(dir.c_str(), c.directoryOwner, c.directoryOwner == 0 ? 0 : kNogroup), 0);
    const std::string rootsFile = top.Write("root-only", "root's own\n");
    const std::string file = dir + "/" + kDay;
    c.plant(file, rootsFile);
    if (fs::is_symlink(file)) {
      ASSERT_EQ(::lchown(file.c_str(), kNobody, kNogroup), 0);
    }
    auto held = LogDirectory::Hold(dir);
    ASSERT_TRUE(held) << held.error().Text();

    const mode_t mask = ::umask(022);
    const sysio::Result<void> opened = c.open(*held, file);
    ::umask(mask);
    EXPECT_EQ(static_cast<bool>(opened), c.opens) << (opened ? "" : opened.error().Text());
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.fileOwner);
    EXPECT_EQ(st.st_gid, c.fileGroup);
    if (std::string(c.name).starts_with("created")) {
      EXPECT_EQ(st.st_mode & 07777, 0644u) << "the mode as created";
    }
    struct stat target {};
    ASSERT_EQ(::stat(rootsFile.c_str(), &target), 0);
    EXPECT_EQ(target.st_uid, 0u) << "root's file stays root's";
    EXPECT_EQ(ReadFile(rootsFile), "root's own\n");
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

// Following the day's name that holds what cannot be opened is tried again
// no sooner than a second later; meanwhile the file held stays, and the run
// of failures goes on until an open succeeds.
TEST_F(DayFileTest, FollowThatFailsIsTriedAgainAtMostOnceASecond) {
  DayFile file(tmp_ / "teskov.log-20240309", 20240309, 0);
  ASSERT_TRUE(file.Open(*directory_));
  fs::rename(tmp_ / "teskov.log-20240309", tmp_ / "teskov.log-20240309.01");
  fs::create_directory(tmp_ / "teskov.log-20240309");
  constexpr std::int64_t kSecond = 1'000'000'000;

  sysio::Result<void> first = file.Follow(*directory_, 5 * kSecond);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "is a directory");
  fs::remove(tmp_ / "teskov.log-20240309");
  sysio::Result<void> soon = file.Follow(*directory_, 6 * kSecond - 1);
  ASSERT_FALSE(soon);
  EXPECT_EQ(soon.error().code, EAGAIN);
  EXPECT_TRUE(file.Failing());
  EXPECT_FALSE(fs::exists(tmp_ / "teskov.log-20240309")) << "tried within the second";
  EXPECT_TRUE(file.Holds(StatusOf("teskov.log-20240309.01")));

  ASSERT_TRUE(file.Follow(*directory_, 6 * kSecond));
  EXPECT_FALSE(file.Failing());
  EXPECT_TRUE(file.Holds(StatusOf("teskov.log-20240309")));
  // A later failure is tried at once: the pause follows a failure only.
  fs::rename(tmp_ / "teskov.log-20240309", tmp_ / "teskov.log-20240309.02");
  ASSERT_EQ(::mkfifo((tmp_ / "teskov.log-20240309").c_str(), 0666), 0);
  sysio::Result<void> again = file.Follow(*directory_, 6 * kSecond + 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "not a regular file");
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

// The descriptor of this process that `file` holds; -1 when none is found.
int DescriptorOf(const DayFile& file) {
  const sysio::Result<struct stat> held = file.Status();
  if (!held) return -1;
  for (int fd = 3; fd < 1024; ++fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_dev == held->st_dev && st.st_ino == held->st_ino) return fd;
  }
  return -1;
}

// Runs `body` in the calling thread with each of its write(2) calls on `fd`
// stopped on the way into the kernel; before the second one goes on,
// `between` runs in another thread, as another process's work would fall
// between two writes. Empty when done, why not otherwise (SkipBecause when
// the system cannot stop system calls so).
std::string WithSecondWriteHeld(int fd, const std::function<void()>& between,
                                const std::function<void()>& body) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),  // its low half
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(fd), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};

  // The supervisor starts first: a filter binds the thread that installs it
  // and the threads started after, never one already running.
  std::promise<int> listening;
  std::atomic<bool> done{false};
  int writes = 0;
  std::thread supervisor([&] {
    const int listener = listening.get_future().get();
    if (listener < 0) return;
    while (!done && writes < 2) {
      pollfd ready{listener, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      seccomp_notif request{};
      if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
      if (++writes == 2) between();
      seccomp_notif_resp response{};
      response.id = request.id;
      response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
  });
  const int listener =
      ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0
          ? -1
          : static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                       SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
  const int why = errno;
  listening.set_value(listener);
  if (listener < 0) {
    supervisor.join();
    return testsupport::SkipBecause(std::string("cannot stop system calls: ") + std::strerror(why));
  }
  body();
  done = true;
  supervisor.join();
  ::close(listener);
  return writes == 2 ? "" : "writes stopped: " + std::to_string(writes);
}

// A line whose first write is cut short by the file-size limit is finished
// by a second write, cut short or refused in turn as the limit then allows.
// Its fragment is taken back out only when it is whole and the file ends
// with it; when another writer's line came between the two writes, nothing
// is cut: the other line stays whole, and the torn line with it.
TEST_F(DayFileTest, ShortWritesTakeBackOnlyTheirOwnUnbrokenFragment) {
  const std::string line = "2024/03/09 12:00:00.000000 x.cpp:1: [INFO][-1]> ours\n";
  const std::string other = "2024/03/09 12:00:00.000001 y.cpp:2: [INFO][-1]> theirs\n";
  constexpr std::size_t kFirst = 10;  // what the first write takes
  constexpr std::size_t kSecond = 5;  // what the second takes, when it takes any
  const std::string before = "before\n";
  struct Case {
    const char* name;
    bool otherBetween;  // another writer appends between the two writes
    bool secondTakes;   // the second write takes kSecond bytes; otherwise none
    std::string want;
  };
  const Case cases[] = {
      {"second cut short", false, true, before},
      {"second refused", false, false, before},
      {"another line between, second cut short", true, true,
       before + line.substr(0, kFirst) + other + line.substr(kFirst, kSecond)},
      {"another line between, second refused", true, false,
       before + line.substr(0, kFirst) + other},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "teskov.log-2024030" + std::to_string(++number);
    const std::string path = tmp_ / name;
    const std::string outcome = testsupport::RunInChild([&]() -> std::string {
      ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
      DayFile file(path, 20240300 + number, 0);
      if (!file.Open(*directory_)) return "cannot open";
      file.Append(before);
      const int fd = DescriptorOf(file);
      if (fd < 0) return "the file's descriptor not found";
      const int otherFd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (otherFd < 0) return "cannot open for the other writer";
      const auto limit = [](std::size_t bytes) {
        const rlimit set{bytes, RLIM_INFINITY};
        (void)::setrlimit(RLIMIT_FSIZE, &set);
      };
      limit(before.size() + kFirst);
      bool otherWritten = !c.otherBetween;
      const std::string held = WithSecondWriteHeld(
          fd,
          [&] {
            std::size_t end = before.size() + kFirst;
            if (c.otherBetween) {
              limit(RLIM_INFINITY);
              otherWritten = ::write(otherFd, other.data(), other.size()) ==
                             static_cast<ssize_t>(other.size());
              end += other.size();
            }
            limit(c.secondTakes ? end + kSecond : end);
          },
          [&] { file.Append(line); });
      limit(RLIM_INFINITY);
      ::close(otherFd);
      if (!held.empty()) return held;
      return otherWritten ? "" : "the other writer's line did not go in";
    });
    if (const auto why = testsupport::SkipReason(outcome)) GTEST_SKIP() << *why;
    ASSERT_EQ(outcome, "");
    EXPECT_EQ(ReadFile(path), c.want);
  }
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
