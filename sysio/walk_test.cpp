/*
 * Runs sysio::WalkPath against small trees built afresh under a temporary directory and compares
 * the resolved path, the status and the exact refusal text. The tests fall into two groups: plain
 * resolution (links, "..", missing directories, system errors) and the ownership and mode rules.
 * The second group hands files to another uid, so those tests skip themselves unless run as root.
 * Whatever changes the process itself, such as giving up root or changing the working directory,
 * happens in a child that reports back one string, so the parent's state is untouched for the
 * tests after it.
 */
#include "sysio/walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "sysio/accounts.h"
#include "testsupport/account.h"
#include "testsupport/child.h"
#include "testsupport/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::kUnprivilegedUid;

// Without O_DIRECTORY the last element may be of any type, so the trust cases can end on a regular
// file.
constexpr int kLook = O_PATH;
// O_DIRECTORY is what turns a regular file at the end of the path into ENOTDIR;
// FailsWithTheSystemsReason walks the same file with this to get that error.
constexpr int kDirectory = O_PATH | O_DIRECTORY;

// The inode that `path` names now, links followed.
ino_t InodeOf(const std::string& path) {
  // A failed stat gives 0, so comparing with the inode of a walked descriptor then fails instead
  // of passing by chance. Only the inode number is compared, not the device, which is enough
  // within one temporary tree.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The effective uid counts here, since that is what lets chown and lchown give files to another
// account.
bool IsRoot() {
  return ::geteuid() == 0;
}

TEST(WalkPath, HoldsWhatThePathNamedWhateverHappensToTheNameAfterwards) {
  const testsupport::TempDir top;
  fs::create_directories(top / "a/b");
  // The doubled slash, the "." and the trailing slash must all vanish from the resolved path, so
  // "a//./b/" comes back as "a/b" below the top.
  const sysio::Result<sysio::Walked> walked = sysio::WalkPath(top / "a//./b/", {kDirectory});
  ASSERT_TRUE(walked) << walked.error().Text();
  EXPECT_EQ(walked->path, top / "a/b");
  EXPECT_TRUE(S_ISDIR(walked->status.st_mode));

  // Renamed away and replaced by a link elsewhere: the descriptor still
  // addresses the directory that was walked.
  fs::rename(top / "a", top / "moved");
  // After the rename, "a" is a link to "elsewhere", so anything that looked up the old name again
  // would act there. The descriptor still refers to the old directory, now reachable as "moved/b".
  fs::create_directory(top / "elsewhere");
  fs::create_directory_symlink(top / "elsewhere", top / "a");
  // mkdirat works relative to the O_PATH descriptor, so "here" lands in whatever directory the
  // walk really holds; the two checks after it tell both outcomes apart.
  const int made = ::mkdirat(walked->fd.get(), "here", 0700);
  ASSERT_EQ(made, 0) << std::strerror(errno);
  EXPECT_TRUE(fs::is_directory(top / "moved/b/here"));
  EXPECT_FALSE(fs::exists(top / "elsewhere/here"));
}

TEST(WalkPath, DotDotAfterALinkMeansTheParentOfWhereTheLinkLeads) {
  const testsupport::TempDir top;
  fs::create_directories(top / "real/inner");
  fs::create_directories(top / "real/log");
  fs::create_directories(top / "log");  // what a textual reading of "lnk/../log" would name
  fs::create_directory_symlink(top / "real/inner", top / "lnk");
  const auto walked = sysio::WalkPath(top / "lnk/../log", {kDirectory});
  ASSERT_TRUE(walked) << walked.error().Text();
  EXPECT_EQ(walked->path, top / "real/log");
  // The path alone could be right by text manipulation; the inode shows that the descriptor itself
  // is of "real/log" and not of the decoy "log" beside the link.
  EXPECT_EQ(walked->status.st_ino, InodeOf(top / "real/log"));
}

TEST(WalkPath, MakesWhatIsMissingOfADirectoryPath) {
  const testsupport::TempDir top;
  // "self" leads back to the top, so "self/x/y" must be made as "x/y" directly below it. This
  // covers making directories beyond a followed link, and the link must not show in the resolved
  // path.
  fs::create_directory_symlink(top.path(), top / "self");
  const auto walked =
      sysio::WalkPath(top / "self/x/y", {.lastFlags = kDirectory, .makeDirectories = 0750});
  ASSERT_TRUE(walked) << walked.error().Text();
  EXPECT_EQ(walked->path, top / "x/y");
  EXPECT_TRUE(fs::is_directory(top / "x/y"));
  // umask can only be read by setting it, so it is set to 0 and put back at once. With a mask of
  // 027, for example, 0750 stays 0750; with 077 it becomes 0700, and the expectation follows
  // either way.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(walked->status.st_mode & 0777, 0750 & ~mask);
}

// Every entry below `top`, as a sorted list of relative paths.
std::vector<std::string> Tree(const fs::path& top) {
  std::vector<std::string> names;
  // The iterator does not descend into directory links by default, so a link is listed but not
  // what lies behind it. Only names are gathered: a changed mode or content would not show in a
  // comparison of two lists.
  for (const auto& entry : fs::recursive_directory_iterator(top))
    names.push_back(fs::relative(entry.path(), top).string());
  // Directory iteration has no defined order, so two listings of the same tree are equal only once
  // sorted.
  std::sort(names.begin(), names.end());
  return names;
}

// A walk that only judges makes nothing: it hands back the deepest directory
// that exists and says whether more is missing, or fails as the walk that
// makes them would.
TEST(WalkPath, JudgeOnlyMakesNothingAndSaysWhatTheMakingWalkWould) {
  const testsupport::TempDir top;
  fs::create_directories(top / "have/inner");
  // The regular file is there to stand in the middle of a path: "file/log" must fail although
  // nothing would have been made yet.
  sysio::internal::UniqueFd file(
      ::open((top / "file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(file);
  // `reached` and `missing` are looked at only when `error` is empty. In
  // "have/new/a/../../inner/more" the walk has to keep count of names that do not exist: "new" and
  // "a" are missing, the two ".." lead back to "have", "inner" exists and "more" does not, so it
  // reaches "have/inner" with `missing` set.
  struct Case {
    std::string path;  // below top
    std::string reached;
    bool missing;
    std::string error;  // the failure's text; empty for success
  } cases[] = {
      {"have/inner", "have/inner", false, ""},
      {"have/new", "have", true, ""},
      {"have/new/deeper/still", "have", true, ""},
      {"have/new/../inner", "have/inner", false, ""},
      {"have/new/a/../../inner/more", "have/inner", true, ""},
      {"file/log", "", false, "not a directory"},
      {"have/new/" + std::string(NAME_MAX + 1, 'n'), "", false, "file name too long"},
      {"have/" + std::string(NAME_MAX + 1, 'n'), "", false, "file name too long"},
  };
  // Taken once the fixture is complete and compared after the last case, so a directory made by
  // any of the cases shows up as a difference.
  const std::vector<std::string> before = Tree(top.path());
  for (const Case& c : cases) {
    // Two cases carry a name of NAME_MAX + 1 characters, which would swamp a failure message; the
    // first 40 tell the cases apart well enough.
    SCOPED_TRACE(c.path.substr(0, 40));
    const auto walked = sysio::WalkPath(
        top / c.path, {.lastFlags = kDirectory, .makeDirectories = 0777, .judgeOnly = true});
    if (!c.error.empty()) {
      ASSERT_FALSE(walked);
      EXPECT_EQ(walked.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(walked) << walked.error().Text();
    EXPECT_EQ(walked->path, top / c.reached);
    EXPECT_EQ(walked->missing, c.missing);
    EXPECT_EQ(walked->status.st_ino, InodeOf(top / c.reached));
  }
  EXPECT_EQ(Tree(top.path()), before) << "a judging walk made something";
}

// A directory this account may not write is no place to make one: judged as
// mkdir(2) would judge it, with this process's own rights.
TEST(WalkPath, JudgeOnlyRefusesWhatThisAccountMayNotMake) {
  const testsupport::TempDir top;
  fs::create_directories(top / "closed");
  // The child has another uid when it started as root, so the top must let everybody search it.
  // "closed" gets 0555, which allows reading and searching but not writing: the refusal can then
  // come only from the missing write permission.
  fs::permissions(top.path(), fs::perms(0755));
  fs::permissions(top / "closed", fs::perms(0555));
  const std::string result = testsupport::RunInChild([&]() -> std::string {
    if (!testsupport::GiveUpRoot()) return "cannot give up root";
    // A temporary directory that lies below something the unprivileged account cannot enter would
    // also give "permission denied", for the wrong reason. Checking that "closed" can be reached
    // first turns that into a skip.
    if (const std::string why = testsupport::WhyUnreachable(top / "closed", X_OK); !why.empty())
      return testsupport::SkipBecause(why);
    const auto walked = sysio::WalkPath(
        top / "closed/log", {.lastFlags = kDirectory, .makeDirectories = 0777, .judgeOnly = true});
    // Success is reported as a text of its own, which cannot equal the expected error, so the
    // parent's comparison fails and shows what happened.
    if (walked) return "judged makeable";
    return walked.error().Text();
  });
  // The skip text travels in the same string as the outcome, so it has to be picked out before the
  // comparison.
  if (const auto why = testsupport::SkipReason(result)) GTEST_SKIP() << *why;
  EXPECT_EQ(result, "permission denied");
  EXPECT_FALSE(fs::exists(top / "closed/log"));
}

TEST(WalkPath, OpensTheLastElementForReadingWithoutWaitingOnAFifo) {
  const testsupport::TempDir top;
  top.Write("file", "content");
  ASSERT_EQ(::mkfifo((top / "fifo").c_str(), 0600), 0);

  const auto file = sysio::WalkPath(top / "file", {O_RDONLY});
  ASSERT_TRUE(file) << file.error().Text();
  char buf[16] = {};
  // "content" has 7 bytes; reading them shows that the descriptor was really opened for reading,
  // which an O_PATH descriptor would not allow.
  EXPECT_EQ(::read(file->fd.get(), buf, sizeof buf), 7);

  const auto fifo = sysio::WalkPath(top / "fifo", {O_RDONLY});  // returns: nobody writes it
  ASSERT_TRUE(fifo) << fifo.error().Text();
  EXPECT_TRUE(S_ISFIFO(fifo->status.st_mode));
}

TEST(WalkPath, FailsWithTheSystemsReason) {
  const testsupport::TempDir top;
  top.Write("file", "");
  // The link names itself. It belongs to the user running the test, so the ownership rule lets it
  // be followed, and the walk has to end with ELOOP instead of going round for ever.
  fs::create_symlink("loop", top / "loop");
  struct Case {
    std::string path;
    int flags;
    int code;
  };
  // Each row isolates one cause. "file/x" fails with ENOTDIR even without O_DIRECTORY, because a
  // regular file stands in the middle. The path with PATH_MAX added slashes would name the
  // existing top directory if it were shortened first, so only its length can make it fail.
  const std::vector<Case> cases = {
      {top / "missing/x", kLook, ENOENT},
      {top / "file/x", kLook, ENOTDIR},
      {top / "file", kDirectory, ENOTDIR},
      {top / "loop", kLook, ELOOP},
      {top.path() + std::string(PATH_MAX, '/'), kLook, ENAMETOOLONG},
      {"", kLook, ENOENT},
  };
  for (const Case& c : cases) {
    const auto walked = sysio::WalkPath(c.path, {c.flags});
    ASSERT_FALSE(walked) << c.path.substr(0, 80);
    EXPECT_EQ(walked.error().code, c.code) << c.path.substr(0, 80) << ": " << walked.error().Text();
    // Equality, not a search for a part, shows that a failed system step gives the system's text
    // alone, without an element name or advice added to it.
    EXPECT_EQ(walked.error().Text(), sysio::SystemError(c.code).Text());
  }
}

// A link that another account owns may have been planted to move what we
// open; one that root or we own is followed. Both hold with and without the
// trust rule.
TEST(WalkPath, FollowsALinkOnlyWhenRootOrTheEffectiveUserOwnsIt) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to give a link another owner";
  const testsupport::TempDir top;
  fs::create_directory(top / "target");
  fs::create_directory_symlink(top / "target", top / "ours");
  fs::create_directory_symlink(top / "target", top / "theirs");
  // lchown changes the link itself. chown would follow it and give "target" away, and the link
  // would still be owned by root.
  ASSERT_EQ(::lchown((top / "theirs").c_str(), kUnprivilegedUid, kUnprivilegedUid), 0);
  for (const bool trusted : {false, true}) {
    const auto ours = sysio::WalkPath(top / "ours", {.lastFlags = kDirectory, .trusted = trusted});
    ASSERT_TRUE(ours) << ours.error().Text();
    EXPECT_EQ(ours->path, top / "target");
    // "target" holds no "x", so following the link would end in ENOENT. Getting EPERM shows that
    // the walk stopped at the link itself, before looking beyond it.
    const auto theirs =
        sysio::WalkPath(top / "theirs/x", {.lastFlags = kDirectory, .trusted = trusted});
    ASSERT_FALSE(theirs);
    EXPECT_EQ(theirs.error().code, EPERM);
    EXPECT_EQ(theirs.error().Text(),
              top / "theirs" +
                  " is a symbolic link owned by uid 65534, neither root nor "
                  "this program's user: to have it followed, chown -h root " +
                  top / "theirs");
  }
}

// The trust rule, on each kind of thing a trusted walk meets. The fixture
// lives in a private directory under the system's temporary directory, which
// is itself sticky and root-owned, as the rule accepts.
TEST(WalkPath, TrustedRefusesWhatAnotherAccountCouldChange) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to give files other owners";
  // One accepted or refused fixture: "d/f" starts out owned by the test's user with mode 0755
  // throughout, then `mode` and `owner` are applied to `changed` alone while `target` is walked.
  struct Case {
    const char* name;
    const char* target;   // the path walked, below the fixture's top
    const char* changed;  // what the case changes, below the top
    mode_t mode;
    uid_t owner;
    const char* why;  // expected text after the changed path, @ standing for it; empty: accepted
  };
  // The uid is spelled out in the text and must agree with kUnprivilegedUid. The "@" is replaced
  // by the full path later, because the temporary directory's name is not known here.
  const char* const byOther =
      " is owned by uid 65534; only root may be able to change it: run the service as 65534 "
      "(teskov(7)) or chown root @";
  // The advice must name just the write bits that are set: 0775 gives "g-w", 0757 gives "o-w" and
  // 0777 gives "go-w". A sticky directory passes only when root owns it, so 01777 loads with owner
  // 0 and is refused with the other uid.
  const std::vector<Case> cases = {
      {"plain", "d/f", "d/f", 0755, 0, ""},
      {"file owned by another", "d/f", "d/f", 0755, kUnprivilegedUid, byOther},
      {"file writable by its group", "d/f", "d/f", 0775, 0,
       " is writable by its group (mode 0775); only root may be able to change it: chmod g-w @"},
      {"file writable by all", "d/f", "d/f", 0757, 0,
       " is writable by all (mode 0757); only root may be able to change it: chmod o-w @"},
      {"directory writable by all", "d/f", "d", 0777, 0,
       " is writable by all (mode 0777); only root may be able to change it: chmod go-w @"},
      {"directory owned by another", "d/f", "d", 0755, kUnprivilegedUid, byOther},
      {"sticky directory of root", "d/f", "d", 01777, 0, ""},
      {"sticky directory of another", "d/f", "d", 01777, kUnprivilegedUid, byOther},
      {"sticky directory of ours, group-writable", "d/f", "d", 01775, 0, ""},
      {"link's target judged alike", "l/f", "d", 0777, 0,
       " is writable by all (mode 0777); only root may be able to change it: chmod go-w @"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case keeps one case's owner and mode from reaching the next.
    const testsupport::TempDir top;
    top.Write("d/f", "#!/bin/sh\n");
    // "l" leads to "d", so "l/f" reaches the changed directory through a link. The two chmod calls
    // that follow set the starting modes whatever the umask was.
    fs::create_directory_symlink(top / "d", top / "l");
    ::chmod((top / "d").c_str(), 0755);
    ::chmod((top / "d/f").c_str(), 0755);
    const std::string changed = top / c.changed;
    ASSERT_EQ(::chmod(changed.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(changed.c_str(), c.owner, 0), 0);

    const auto walked = sysio::WalkPath(top / c.target, {.lastFlags = kLook, .trusted = true});
    if (std::string(c.why).empty()) {
      ASSERT_TRUE(walked) << walked.error().Text();
      EXPECT_EQ(walked->path, top / "d/f");
    } else {
      ASSERT_FALSE(walked);
      EXPECT_EQ(walked.error().code, EPERM);
      std::string why = c.why;
      // Exactly one "@" is replaced, so each refusal text must hold one; without it, find returns
      // npos and replace throws.
      why.replace(why.find('@'), 1, changed);
      EXPECT_EQ(walked.error().Text(), changed + why);
    }
  }
}

TEST(WalkPath, TrustedNamesTheEffectiveUserBesideRoot) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to act as another account";
  const testsupport::TempDir top;
  ::chmod(top.path().c_str(), 0755);
  // Mode 0664 sets the group write bit, while the owner becomes the very account that the child
  // runs as. Ownership is thus acceptable and only the mode can cause the refusal, whose text must
  // then name that account beside root.
  top.Write("f", "");
  ::chmod((top / "f").c_str(), 0664);
  ASSERT_EQ(::chown((top / "f").c_str(), kUnprivilegedUid, 0), 0);
  const std::string outcome = testsupport::RunInChild([&]() -> std::string {
    if (!testsupport::GiveUpRoot()) return "cannot give up root";
    const auto walked = sysio::WalkPath(top / "f", {.lastFlags = kLook, .trusted = true});
    if (walked) return "accepted";
    return walked.error().Text();
  });
  EXPECT_EQ(outcome, top / "f" +
                         " is writable by its group (mode 0664); only root or uid 65534 may be "
                         "able to change it: chmod g-w " +
                         top / "f");
}

// With the account names loaded, every refusal names the accounts it speaks
// of; an owner that the file does not name is shown by its uid.
TEST(WalkPath, RefusalsNameTheAccountsThatTheProgramLoaded) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to give files other owners";
  const testsupport::TempDir top;
  ::chmod(top.path().c_str(), 0755);
  // The file names uid 65534 but not 4242, which gives one owner shown with its name and one shown
  // by its uid alone.
  const std::string passwd = top.Write("passwd",
                                       "root:x:0:0::/root:/bin/sh\n"
                                       "telephony:x:65534:65534::/srv:/bin/sh\n");
  ASSERT_TRUE(sysio::LoadAccountNames(passwd.c_str()));
  struct Forget {
    ~Forget() { sysio::ForgetAccountNames(); }
  } forget;  // whatever this test's end, the tests after it see no names
  top.Write("named/f", "");
  top.Write("unnamed/f", "");
  top.Write("writable/f", "");
  fs::create_directory_symlink(top / "named", top / "link");
  ::chmod((top / "writable/f").c_str(), 0664);
  ASSERT_EQ(::chown((top / "named").c_str(), kUnprivilegedUid, 0), 0);
  ASSERT_EQ(::chown((top / "unnamed").c_str(), 4242, 0), 0);
  ASSERT_EQ(::lchown((top / "link").c_str(), kUnprivilegedUid, 0), 0);
  // Directory and file both go to the account, so that when the child walks as that account
  // nothing but the file's group write bit is left to refuse.
  ASSERT_EQ(::chown((top / "writable").c_str(), kUnprivilegedUid, 0), 0);
  ASSERT_EQ(::chown((top / "writable/f").c_str(), kUnprivilegedUid, 0), 0);

  // Gives "accepted" for a walk that succeeds, so each comparison below needs no check of its own
  // and a wrong success shows in the message. The child uses it as well.
  const auto refusal = [](const std::string& path) {
    const auto walked = sysio::WalkPath(path, {.lastFlags = kLook, .trusted = true});
    return walked ? std::string("accepted") : walked.error().Text();
  };
  EXPECT_EQ(refusal(top / "named/f"),
            top / "named" +
                " is owned by telephony (uid 65534); only root may be able to change it: run the "
                "service as telephony (teskov(7)) or chown root " +
                top / "named");
  EXPECT_EQ(refusal(top / "unnamed/f"),
            top / "unnamed" +
                " is owned by uid 4242; only root may be able to change it: run the service as "
                "4242 (teskov(7)) or chown root " +
                top / "unnamed");
  EXPECT_EQ(refusal(top / "link/f"), top / "link" +
                                         " is a symbolic link owned by telephony (uid 65534), "
                                         "neither root nor this program's user: to have it "
                                         "followed, chown -h root " +
                                         top / "link");
  // As the account itself: its own group-writable file names it as the one
  // beside root who may change it.
  const std::string asAccount = testsupport::RunInChild([&]() -> std::string {
    if (!testsupport::GiveUpRoot()) return "cannot give up root";
    return refusal(top / "writable/f");
  });
  EXPECT_EQ(asAccount, top / "writable/f" +
                           " is writable by its group (mode 0664); only root or telephony (uid "
                           "65534) may be able to change it: chmod g-w " +
                           top / "writable/f");
}

// A relative path is judged from "/" down through the working directory, and
// comes back absolute.
TEST(WalkPath, TrustedJudgesTheWorkingDirectoryOfARelativePath) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to give a directory another owner";
  const testsupport::TempDir top;
  top.Write("cwd/bin/prog", "");
  ::chmod((top / "cwd").c_str(), 0755);
  ::chmod((top / "cwd/bin").c_str(), 0755);
  const std::string outcome = testsupport::RunInChild([&]() -> std::string {
    // The working directory belongs to the whole process, so it is changed in the child only.
    if (::chdir((top / "cwd").c_str()) != 0) return "chdir";
    auto walked = sysio::WalkPath("bin/prog", {.lastFlags = kLook, .trusted = true});
    if (!walked) return "refused: " + walked.error().Text();
    if (walked->path != top / "cwd/bin/prog") return "path " + walked->path;
    // The first walk has shown that the fixture is acceptable; giving away "cwd" is the only
    // change before the same relative path is walked again. "cwd" is not an element of "bin/prog",
    // so a refusal naming it proves that the directories above the start were judged too.
    if (::chown((top / "cwd").c_str(), kUnprivilegedUid, 0) != 0) return "chown";
    walked = sysio::WalkPath("bin/prog", {.lastFlags = kLook, .trusted = true});
    if (walked) return "accepted under another account's directory";
    return walked.error().Text();
  });
  EXPECT_EQ(outcome, top / "cwd" +
                         " is owned by uid 65534; only root may be able to change it: run the "
                         "service as 65534 (teskov(7)) or chown root " +
                         top / "cwd");
}

}  // namespace
