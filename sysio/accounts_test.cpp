/*
 * Exercises loading and looking up account names with files written to a temporary directory, so
 * that the results do not depend on the accounts of the machine. The names live in one table for
 * the whole process, so the fixture empties it around each test. The tests cover the state before
 * a load, a file that mixes good and bad lines, and loads that fail after one that succeeded.
 */
#include "sysio/accounts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/tempdir.h"

namespace {

namespace fs = std::filesystem;

// Every test starts and ends with no names loaded.
class AccountNames : public ::testing::Test {
 protected:
  AccountNames() { sysio::ForgetAccountNames(); }
  ~AccountNames() override { sysio::ForgetAccountNames(); }

  testsupport::TempDir dir;
};

TEST_F(AccountNames, ShowTheUidAloneUntilLoaded) {
  EXPECT_EQ(sysio::AccountText(0), "uid 0");
  EXPECT_EQ(sysio::AccountText(997), "uid 997");
  EXPECT_EQ(sysio::AccountName(997), std::nullopt);
}

TEST_F(AccountNames, NameWhatTheAccountFileNamesShowably) {
  // Each refused line fails for its own reason: "# a comment" and "+nis" hold bytes no name may
  // have, "nouid" has an empty uid field, "huge" does not fit uid_t, 4294967295 is (uid_t)-1, and
  // "short" lacks the colons that end the uid field.
  const std::string file =
      dir.Write("passwd",
                "root:x:0:0:root:/root:/bin/bash\n"
                "telephony:x:997:997::/srv/teskov:/usr/sbin/nologin\n"
                "toor:x:0:0:second name of root:/root:/bin/sh\n"  // the first line names a uid
                "# a comment:x:1:1\n"
                "+nis::2::::\n"
                "esc\x1b[31m:x:1001:1001::/:/bin/sh\n"  // a name a terminal would obey
                "with space:x:1002:1002::/:/bin/sh\n"
                "-dash:x:1003:1003::/:/bin/sh\n" +
                    std::string(65, 'a') + ":x:1004:1004::/:/bin/sh\n" + std::string(64, 'b') +
                    ":x:1005:1005::/:/bin/sh\n"
                    "machine$:x:1006:1006::/:/bin/sh\n"
                    "mid$dle:x:1007:1007::/:/bin/sh\n"
                    "nouid:x::1::/:/bin/sh\n"
                    "badnum:x:12x:1::/:/bin/sh\n"
                    "minus:x:-5:1::/:/bin/sh\n"
                    "nobodyuid:x:4294967295:1::/:/bin/sh\n"
                    "huge:x:99999999999:1::/:/bin/sh\n"
                    "short:x\n"
                    "last:x:1008:1008::/:/bin/sh");  // no line end
  // Bad lines do not make the load fail; they are passed over one by one.
  ASSERT_TRUE(sysio::LoadAccountNames(file.c_str()));
  struct Case {
    uid_t uid;
    std::string text;
  };
  // A refused line must leave its uid bare. 1004 has a name of 65 bytes, one over the limit, while
  // the 64 of 1005 still show; 12 would show "badnum" if "12x" were read by its leading digits.
  const std::vector<Case> cases = {
      {0, "root (uid 0)"},
      {997, "telephony (uid 997)"},
      {1, "uid 1"},
      {2, "uid 2"},
      {1001, "uid 1001"},
      {1002, "uid 1002"},
      {1003, "uid 1003"},
      {1004, "uid 1004"},
      {1005, std::string(64, 'b') + " (uid 1005)"},
      {1006, "machine$ (uid 1006)"},
      {1007, "uid 1007"},
      {12, "uid 12"},
      {4294967295u, "uid 4294967295"},
      {1008, "last (uid 1008)"},
  };
  for (const Case& c : cases) EXPECT_EQ(sysio::AccountText(c.uid), c.text) << c.uid;
}

// A file that is no regular file, too big, or missing loads nothing and
// keeps the names loaded before; none of them makes the load wait.
TEST_F(AccountNames, RefuseWhatIsNoBoundedRegularFile) {
  const std::string good = dir.Write("passwd", "telephony:x:997:997::/:/bin/sh\n");
  ASSERT_TRUE(sysio::LoadAccountNames(good.c_str()));

  // The link leads to a file that loads well, so ELOOP can only come from the refusal to follow
  // it.
  fs::create_symlink(good, dir / "link");
  // No writer ever opens this fifo, so a plain blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::string big = dir / "big";
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // One byte over the bound is the smallest size that must fail; ftruncate sets it without
    // writing the data.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(sysio::kAccountFileBound) + 1), 0);
    ::close(fd);
  }
  struct Case {
    std::string path;
    int code;
  };
  const std::vector<Case> cases = {
      {dir / "link", ELOOP}, {dir / "fifo", EINVAL}, {big, EFBIG}, {dir / "missing", ENOENT}};
  for (const Case& c : cases) {
    const sysio::Result<void> loaded = sysio::LoadAccountNames(c.path.c_str());
    ASSERT_FALSE(loaded) << c.path;
    EXPECT_EQ(loaded.error().code, c.code) << c.path << ": " << loaded.error().Text();
    EXPECT_EQ(sysio::AccountText(997), "telephony (uid 997)") << c.path;
  }
}

}  // namespace
