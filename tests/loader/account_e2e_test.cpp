// End-to-end tests of the built loader beside the installation's own account:
// the day's file that a root loader creates in the account's log directory is
// the account's, and refusals name the accounts that own what they refuse.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/account.h"
#include "testsupport/child.h"
#include "testsupport/files.h"
#include "testsupport/program.h"
#include "testsupport/subprocess.h"
#include "testsupport/tempdir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::LogRecords;
using testsupport::Outcome;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::Today;
using testsupport::WriteFile;

constexpr uid_t kAccount = testsupport::kUnprivilegedUid;
constexpr gid_t kAccountGroup = testsupport::kUnprivilegedGid;

// The account as a refusal's advice names it for User=: its name, or its uid.
std::string RunAs(uid_t uid) {
  const std::string text = testsupport::AccountFileText(uid);
  const auto paren = text.find(" (uid ");
  return paren == std::string::npos ? std::to_string(uid) : text.substr(0, paren);
}

// A home under a directory every account may search, root's throughout:
// configuration at level INFO, the check program, a log directory.
class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of another account, a root loader";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    fs::create_directories(home / "config");
    fs::create_directories(home / "bin");
    fs::create_directories(home / "log");
    WriteFile(home / "config/teskov.xml",
              "<TESKOV><LOG><PATH>log</PATH><LEVEL>INFO</LEVEL><OUTPUT>FILE</OUTPUT>"
              "<ROTATE size=\"30\" num=\"10\" yesno=\"YES\"/></LOG></TESKOV>\n");
    fs::copy_file(CHECK_RECORDER, home / "bin/orvaneCheck");
    for (const char* path : {"", "config", "bin", "log", "bin/orvaneCheck"})
      ASSERT_EQ(::chmod((home / path).c_str(), 0755), 0) << path;
    ASSERT_EQ(::chmod((home / "config/teskov.xml").c_str(), 0644), 0);
  }

  // Runs `program` as root, or as the account with `asAccount`, with the
  // installation's environment and the file-creation mask 022.
  Outcome Run(const std::string& program, std::vector<std::string> args = {},
              bool asAccount = false) {
    args.insert(args.begin(), program);
    return RunProgram(
        {.argv = args,
         .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TESKOV_ROOT=" + home.string(),
                                         "RECORD_FILE=" + recordFile.string()},
         .beforeExec = [asAccount] {
           ::umask(022);
           if (asAccount && !testsupport::GiveUpRoot()) ::_exit(99);
         }});
  }
  fs::path LogFile() const { return home / "log" / ("teskov.log-" + Today()); }
  bool CheckProgramRan() {
    return testsupport::WaitFor([&] { return fs::exists(recordFile); }, std::chrono::seconds(10));
  }

 private:
  testsupport::TempDir dir_;

 protected:
  fs::path home = dir_.path() + "/home";
  fs::path recordFile = dir_.path() + "/record";
};

// The account owns its log directory; a root loader writes the day's first
// records. The file is the account's, so the account's own logger appends
// to the same file afterwards.
TEST_F(AccountTest, DayFileThatRootCreatesInTheAccountsLogIsTheAccounts) {
  ASSERT_EQ(::chown((home / "log").c_str(), kAccount, kAccountGroup), 0);
  const testsupport::StagedProgram appender(LOG_APPENDER);
  if (!appender.unreachable().empty()) GTEST_SKIP() << appender.unreachable();

  const Outcome loader = Run(LOADER);
  ASSERT_EQ(loader.exitStatus, 0) << loader.out;
  ASSERT_TRUE(CheckProgramRan());
  struct stat st {};
  ASSERT_EQ(::lstat(LogFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kAccount);
  EXPECT_EQ(st.st_gid, kAccountGroup);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "the mode as created";

  const Outcome appended = Run(appender.path(), {(home / "log").string(), "the account's own"},
                               /*asAccount=*/true);
  EXPECT_EQ(appended.exitStatus, 0) << appended.out;
  const std::vector<std::string> records = LogRecords(LogFile());
  ASSERT_EQ(records.size(), 3u) << ReadFile(LogFile());
  EXPECT_EQ(records[0], "[INFO][-1]> Started Orvane Loader");
  EXPECT_EQ(records[2], "[INFO][-1]> the account's own");
  EXPECT_EQ(testsupport::ListNames(home / "log"),
            std::vector<std::string>{"teskov.log-" + Today()});
}

// The account plants a link under the day's name, to a file of root's. The
// loader refuses it as it refuses any link there, the start goes on, and
// nothing changes hands: the link and its target keep their owners.
TEST_F(AccountTest, LinkPlantedUnderTheDayNameIsRefusedAndNothingIsHandedOver) {
  ASSERT_EQ(::chown((home / "log").c_str(), kAccount, kAccountGroup), 0);
  const fs::path rootsFile = home / "secret";
  WriteFile(rootsFile, "root's own\n");
  ASSERT_EQ(::chmod(rootsFile.c_str(), 0600), 0);
  const std::string planted = testsupport::RunInChild([&]() -> std::string {
    if (!testsupport::GiveUpRoot()) return "cannot give up root";
    return ::symlink(rootsFile.c_str(), LogFile().c_str()) == 0 ? "" : std::strerror(errno);
  });
  ASSERT_EQ(planted, "");

  const Outcome loader = Run(LOADER);
  EXPECT_EQ(loader.exitStatus, 0);
  EXPECT_NE(loader.out.find("Code: 4, Message: File Open Error, Error: open " + LogFile().string() +
                            ": too many levels of symbolic links\n"),
            std::string::npos)
      << loader.out;
  EXPECT_TRUE(CheckProgramRan());
  struct stat link {};
  ASSERT_EQ(::lstat(LogFile().c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  EXPECT_EQ(link.st_uid, kAccount);
  struct stat target {};
  ASSERT_EQ(::stat(rootsFile.c_str(), &target), 0);
  EXPECT_EQ(target.st_uid, 0u);
  EXPECT_EQ(target.st_gid, 0u);
  EXPECT_EQ(target.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(rootsFile), "root's own\n");
}

// A refusal names the account that owns what it refuses, as the local account
// file names it (the uid alone for an account it does not name), and says
// what to change; the detached process's refusal of the check program names
// it as well as the configuration's refusal before the detach.
TEST_F(AccountTest, RefusalsNameTheAccountAndWhatToChange) {
  constexpr uid_t kNoName = 4242424;
  ASSERT_EQ(testsupport::AccountFileText(kNoName), "uid 4242424") << "an account without a name";
  const std::string account = testsupport::AccountFileText(kAccount);
  const std::string config = (home / "config/teskov.xml").string();
  const std::string program = (home / "bin/orvaneCheck").string();
  const auto ownedBy = [](const fs::path& path, uid_t uid) {
    return path.string() + " is owned by " + testsupport::AccountFileText(uid) +
           "; only root may be able to change it: run the service as " + RunAs(uid) +
           " (teskov(7)) or chown root " + path.string();
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string cause;   // of the configuration's refusal; empty: the program's
    std::string record;  // the log's refusal record; empty: the configuration's
  };
  const std::vector<Case> cases = {
      {"home owned by the account", [&] { ASSERT_EQ(::chown(home.c_str(), kAccount, 0), 0); },
       "open " + config + ": " + ownedBy(home, kAccount), ""},
      {"configuration owned by an account without a name",
       [&] { ASSERT_EQ(::chown(config.c_str(), kNoName, 0), 0); },
       "open " + config + ": " + ownedBy(config, kNoName), ""},
      {"bin owned by the account",
       [&] { ASSERT_EQ(::chown((home / "bin").c_str(), kAccount, 0), 0); }, "",
       "[ERROR][-1]> Orvane : fork/exec " + program + ": " + ownedBy(home / "bin", kAccount)},
      {"check program writable by its group", [&] { ASSERT_EQ(::chmod(program.c_str(), 0775), 0); },
       "",
       "[ERROR][-1]> Orvane : fork/exec " + program + ": " + program +
           " is writable by its group (mode 0775); only root may be able to change it: chmod g-w " +
           program},
  };
  ASSERT_NE(account, "uid 65534") << "the test's account has a name in /etc/passwd";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    SetUp();
    c.change();
    const Outcome run = Run(LOADER);
    EXPECT_EQ(run.exitStatus, 1);
    if (!c.cause.empty()) {
      EXPECT_NE(run.out.find("Error: " + c.cause + "\n" + c.cause + "\n"), std::string::npos)
          << run.out;
    } else {
      EXPECT_EQ(run.out, "");
      const std::vector<std::string> records = LogRecords(LogFile());
      ASSERT_FALSE(records.empty());
      EXPECT_EQ(records.back(), c.record);
    }
    EXPECT_FALSE(fs::exists(recordFile)) << "nothing was started";
  }
}

// The loader run as the account itself names it as the one beside root who
// may change what it refuses.
TEST_F(AccountTest, RefusalAsTheAccountNamesItBesideRoot) {
  const testsupport::StagedProgram loader(LOADER);
  if (!loader.unreachable().empty()) GTEST_SKIP() << loader.unreachable();
  for (const char* path : {"", "config", "config/teskov.xml", "bin", "bin/orvaneCheck", "log"})
    ASSERT_EQ(::chown((home / path).c_str(), kAccount, kAccountGroup), 0) << path;
  const std::string config = (home / "config/teskov.xml").string();
  ASSERT_EQ(::chmod(config.c_str(), 0664), 0);

  const Outcome run = Run(loader.path(), {}, /*asAccount=*/true);
  EXPECT_EQ(run.exitStatus, 1);
  const std::string cause =
      "open " + config + ": " + config + " is writable by its group (mode 0664); only root or " +
      testsupport::AccountFileText(kAccount) + " may be able to change it: chmod g-w " + config;
  EXPECT_NE(run.out.find("Error: " + cause + "\n" + cause + "\n"), std::string::npos) << run.out;
}

}  // namespace
