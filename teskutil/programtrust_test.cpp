/*
 * Exercises JudgeProgram on real scripts and hand-built ELF files in a temporary tree. The fixture
 * makes one directory that passes the ownership and mode rule and one that fails it, and the tests
 * place interpreters, libraries or search paths in either. A table compares whole refusal texts,
 * so it pins which path is blamed and how the program reaches it. The other tests take the
 * kernel's own exec as the measure for nested scripts, check that judging a terminal has no side
 * effect on the session, and check that a long library chain is cut off.
 */
#include "teskutil/programtrust.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "teskutil/internal/elfreader.h"
#include "teskutil/internal/testelf.h"
#include "testsupport/child.h"
#include "testsupport/files.h"
#include "testsupport/tempdir.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using internal::TestElf;

// The dynamic linker that this system's own programs name.
std::string SystemInterpreter() {
  const int fd = ::open("/bin/sh", O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return "";
  // ReadElf gets the open descriptor and the size from fstat, so the descriptor has to stay open
  // until the parse is done.
  const sysio::Result<internal::ElfObject> sh =
      internal::ReadElf(internal::FileBytes(fd, st.st_size));
  ::close(fd);
  // An empty string stands for both an unreadable shell and one without a program interpreter;
  // SetUp turns it into a test failure.
  return sh && sh->interpreter ? *sh->interpreter : "";
}

// The judgement in a temporary tree of its own: `good` (0755) may be relied
// on, `bad` (0777, not sticky) may be changed by anyone, which is what an
// account other than root and ours could change too — so the table runs
// without root. Files are written with explicit modes, whatever the mask.
class ProgramTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& dir : {good, bad}) {
      fs::create_directories(dir);
    }
    // The temporary directory lies on the way to every file under test, so its mode must pass as
    // well, or the controls would be refused for it. chmod sets the exact bits because directory
    // creation is subject to the umask.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(good.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(bad.c_str(), 0777), 0);
    ASSERT_FALSE(interpreter.empty()) << "/bin/sh names no program interpreter";
  }
  // Creates missing parent directories, then sets the mode after writing, so the umask cannot
  // change it. Returns the path so that a caller can build and name a file in one expression.
  // Failures are EXPECTs because a gtest ASSERT needs a function returning void.
  std::string Put(const std::string& path, const std::string& content, mode_t mode = 0755) const {
    fs::create_directories(fs::path(path).parent_path());
    EXPECT_TRUE(testsupport::WriteFile(path, content)) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  // A dynamically linked program as a linker would write it.
  std::string Program(const std::string& path, TestElf elf) const {
    // Overwrites whatever interpreter the caller set, on a copy. The system's own linker passes
    // the judgement, so a refusal comes from the part that the case varies. A case about the
    // interpreter itself therefore uses Put.
    elf.interpreter = interpreter;
    return Put(path, elf.Build());
  }
  std::string Library(const std::string& path, TestElf elf, mode_t mode = 0644) const {
    return Put(path, elf.Build(), mode);
  }
  static sysio::Result<std::string> Judge(const std::string& path, std::vector<std::string> env) {
    std::vector<const char*> envp;
    // The pointers refer into `env`, which this function holds by value, so they stay valid
    // through the JudgeProgram call.
    for (const std::string& entry : env) envp.push_back(entry.c_str());
    envp.push_back(nullptr);
    return JudgeProgram(path, envp.data());
  }

 private:
  // Declared before the paths below because members are initialised in declaration order: `root`
  // reads dir_, `good` and `bad` read `root`, and `badWhy` reads `bad`. Moving it down would read
  // an unconstructed object.
  testsupport::TempDir dir_;

 protected:
  const std::string root = dir_.path();
  const std::string good = root + "/good";
  const std::string bad = root + "/bad";
  const std::string interpreter = SystemInterpreter();
  // The expected text depends on who runs the test: uid 1000 gets "only root or uid 1000 may be
  // able to change it", root gets "only root may be able to change it".
  const std::string badWhy = bad + " is writable by all (mode 0777); only root" +
                             (::geteuid() == 0 ? "" : " or uid " + std::to_string(::geteuid())) +
                             " may be able to change it: chmod go-w " + bad;
};

// Each case builds its files; the refusal's text is given whole, with {good},
// {bad}, {prog} (good/prog) and {why} (why bad is refused) in it; an empty
// one means the program may start.
TEST_F(ProgramTrust, JudgesWhatTheProgramRunsWith) {
  struct Case {
    const char* name;
    std::function<void()> build;  // the program is {good}/prog
    std::vector<std::string> env;
    std::string refusal;
  };
  const std::string prog = good + "/prog";
  // Returns a builder that runs later, in the loop. It captures by copy because `line` usually
  // refers to a temporary that is gone once the table entry is built.
  const auto script = [&](const std::string& line) {
    return [=, this] { Put(prog, line + "\necho\n"); };
  };
  const Case cases[] = {
      // Controls that start.
      {"script under /bin/sh", script("#!/bin/sh"), {}, ""},
      {"program with its libraries in the system's directories",
       [&] { Program(prog, {.needed = {"libc.so.6"}}); },
       {},
       ""},
      {"static program",
       [&] { Put(prog, TestElf{.type = ET_EXEC, .dynamic = false}.Build()); },
       {},
       ""},
      {"missing preload and library directory: passed over by the linker",
       [&] { Program(prog, {.needed = {"libc.so.6"}}); },
       {"LD_PRELOAD=" + good + "/none.so", "LD_LIBRARY_PATH=" + good + "/none"},
       ""},
      {"library of another machine in a search directory: passed over",
       [&] {
         Program(prog, {.needed = {"libx.so"}, .runpath = {good}});
         std::string other = TestElf{}.Build();
         // Only the class byte of the header changes, to 32-bit; the rest stays as built. The
         // dynamic linker skips such a file and searches on, so it must not be refused as
         // malformed.
         other[EI_CLASS] = ELFCLASS32;
         Put(good + "/libx.so", other, 0644);
       },
       {},
       ""},
      {"libraries that need each other",
       [&] {
         // liba needs libb and libb needs liba, so the judgement has to remember the libraries it
         // has met; following the cycle afresh would never reach an accepting end.
         Program(prog, {.needed = {"liba.so"}, .runpath = {good}});
         Library(good + "/liba.so", {.needed = {"libb.so"}, .runpath = {"$ORIGIN"}});
         Library(good + "/libb.so", {.needed = {"liba.so"}, .runpath = {"$ORIGIN"}});
       },
       {},
       ""},
      {"env finds the command before a directory that others may write",
       script("#!/usr/bin/env true"),
       {"PATH=/usr/bin:/bin:" + bad},
       ""},

      // "#!" chains and env.
      {"interpreter in a directory others may write",
       script("#!" + bad + "/interp"),
       {},
       "{prog} runs under {bad}/interp: {why}"},
      {"interpreter's own interpreter",
       [&] {
         Put(good + "/mid", "#!" + bad + "/interp\n");
         // The builder is made and called at once, since this case also writes a second file. The
         // refusal gains one prefix per level: prog under mid, then mid under interp.
         script("#!" + good + "/mid")();
       },
       {},
       "{prog} runs under {good}/mid: {good}/mid runs under {bad}/interp: {why}"},
      {"interpreter line without end",
       script("#!" + std::string(300, 'a')),
       {},
       "{prog} has a \"#!\" line that is longer than the 255 bytes the system reads"},
      {"env searches a directory others may write first",
       script("#!/usr/bin/env true"),
       {"PATH=" + bad + ":/usr/bin:/bin"},
       "{prog} runs true from PATH, which names {bad}: {why}"},
      {"env runs a script whose interpreter others may change",
       [&] {
         // `tool` lies in the good directory, so finding it on PATH raises no objection; the
         // refusal can come only from reading the found file's own "#!" line.
         Put(good + "/tool", "#!" + bad + "/interp\n");
         script("#!/usr/bin/env tool")();
       },
       {"PATH=" + good},
       "{prog} runs tool as {good}/tool: {good}/tool runs under {bad}/interp: {why}"},
      {"env with options",
       script("#!/usr/bin/env -i tool"),
       {},
       "{prog} runs env with options, which are not judged"},
      {"env -S with a variable",
       script("#!/usr/bin/env -S tool $HOME"),
       {},
       "{prog} runs env with quotes or variables, which are not judged"},

      // What the dynamic linker maps.
      {"program interpreter",
       [&] { Put(prog, TestElf{.interpreter = bad + "/ld.so"}.Build()); },
       {},
       "{prog} is loaded by {bad}/ld.so: {why}"},
      {"RUNPATH",
       [&] { Program(prog, {.runpath = {"/usr/lib:" + bad}}); },
       {},
       "{prog} searches libraries in {bad}: {why}"},
      {"RPATH through $ORIGIN",
       [&] { Program(prog, {.rpath = {"${ORIGIN}/../bad"}}); },
       {},
       "{prog} searches libraries in {good}/../bad: {why}"},
      {"$LIB",
       [&] { Program(prog, {.runpath = {"/opt/$LIB"}}); },
       {},
       "{prog} searches libraries in /opt/$LIB: $LIB is the dynamic linker's own choice, which is "
       "not "
       "judged"},
      {"DT_NEEDED with a directory",
       [&] { Program(prog, {.needed = {bad + "/libx.so"}}); },
       {},
       "{prog} needs {bad}/libx.so: {why}"},
      {"library found in RUNPATH that others may change",
       [&] {
         Program(prog, {.needed = {"libx.so"}, .runpath = {good}});
         // The directory passes and only the file's mode 0666 fails, which shows that a found
         // library is judged itself and not just its directory.
         Library(good + "/libx.so", {}, 0666);
       },
       {},
       "{prog} needs libx.so: {good}/libx.so is writable by all (mode 0666); only root" +
           std::string(::geteuid() == 0 ? "" : " or uid " + std::to_string(::geteuid())) +
           " may be able to change it: chmod go-w {good}/libx.so"},
      {"library's own RUNPATH",
       [&] {
         Program(prog, {.needed = {"libx.so"}, .runpath = {good}});
         // liby.so is never written: the search directory is refused for its own mode, whether or
         // not it holds the library.
         Library(good + "/libx.so", {.needed = {"liby.so"}, .runpath = {bad}});
       },
       {},
       "{prog} needs libx.so: {good}/libx.so searches libraries in {bad}: {why}"},
      {"RPATH inherited from the program",
       [&] {
         Program(prog, {.needed = {"libx.so"}, .rpath = {good}});
         // Neither library has a search path of its own, so liby.so is found only because DT_RPATH
         // of the program also serves the libraries below it. DT_RUNPATH would serve the program's
         // direct needs only. The refusal then names liby.so alone, without the chain from the
         // program.
         Library(good + "/libx.so", {.needed = {"liby.so"}});
         Library(good + "/liby.so", {.needed = {bad + "/libz.so"}});
       },
       {},
       "{good}/liby.so needs {bad}/libz.so: {why}"},
      {"hardware-capability subdirectory",
       [&] {
         Program(prog, {.needed = {"libx.so"}, .runpath = {good}});
         // glibc looks in this subdirectory of a search directory before the directory itself, so
         // whoever can write here can supply libx.so. The case writes no library at all; the
         // subdirectory's mode is enough for a refusal.
         fs::create_directories(good + "/glibc-hwcaps");
         ::chmod((good + "/glibc-hwcaps").c_str(), 0777);
       },
       {},
       "{prog} needs libx.so: {good}/glibc-hwcaps is writable by all (mode 0777); only root" +
           std::string(::geteuid() == 0 ? "" : " or uid " + std::to_string(::geteuid())) +
           " may be able to change it: chmod go-w {good}/glibc-hwcaps"},
      {"malformed library",
       [&] {
         Program(prog, {.needed = {"libx.so"}, .runpath = {good}});
         // Just the four magic bytes. The literal is split because a hex escape takes all hex
         // digits that follow, and the E would become part of it.
         Put(good + "/libx.so",
             "\x7f"
             "ELF",
             0644);
       },
       {},
       "{prog} needs libx.so: {good}/libx.so is not a valid ELF object: it is shorter than an ELF "
       "header"},
      {"malformed program",
       [&] {
         // Seven plausible identification bytes and 100 bytes of 0xff make 107, more than the 64
         // bytes of a 64-bit ELF header, so the refusal is about content and not length.
         Put(prog, std::string("\x7f"
                               "ELF\x02\x01\x01") +
                       std::string(100, '\xff'));
       },
       {},
       "{prog} is not a valid ELF object: its version is unknown"},
      {"LD_PRELOAD",
       [&] { Program(prog, {}); },
       {"LD_PRELOAD=" + bad + "/libp.so"},
       "LD_PRELOAD names {bad}/libp.so: {why}"},
      {"$ORIGIN from LD_ORIGIN_PATH, which the linker takes without /proc",
       [&] { Program(prog, {.runpath = {"$ORIGIN/lib"}}); },
       {"LD_ORIGIN_PATH=" + bad + "/"},
       "{prog} searches libraries in {bad}/lib: {why}"},
      {"LD_AUDIT",
       [&] { Program(prog, {}); },
       {"LD_AUDIT=" + bad + "/liba.so"},
       "LD_AUDIT names {bad}/liba.so: {why}"},
      {"LD_LIBRARY_PATH",
       [&] { Program(prog, {}); },
       {"LD_LIBRARY_PATH=" + good + ";" + bad},
       "LD_LIBRARY_PATH names {bad}: {why}"},
      {"library found through LD_LIBRARY_PATH",
       [&] {
         // The program has no search path, so libx.so in the good directory is reached through
         // LD_LIBRARY_PATH alone, and its own needs are then judged too.
         Program(prog, {.needed = {"libx.so"}});
         Library(good + "/libx.so", {.needed = {bad + "/liby.so"}});
       },
       {"LD_LIBRARY_PATH=" + good},
       "{good}/libx.so needs {bad}/liby.so: {why}"},
      {"environment of a script's interpreter",
       script("#!/bin/sh"),
       {"LD_PRELOAD=" + bad + "/libp.so"},
       "{prog} runs under /bin/sh: LD_PRELOAD names {bad}/libp.so: {why}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with an empty good directory; a libx.so or a writable glibc-hwcaps left by
    // an earlier case would change the next result. The bad directory is kept, as no case writes
    // into it.
    fs::remove_all(good);
    fs::create_directories(good);
    ASSERT_EQ(::chmod(good.c_str(), 0755), 0);
    c.build();
    const sysio::Result<std::string> judged = Judge(prog, c.env);
    if (c.refusal.empty()) {
      EXPECT_TRUE(judged) << judged.error().Text();
      if (judged) {
        // The result is a link-free path, so this equality also relies on the temporary
        // directory's own path holding no symbolic link.
        EXPECT_EQ(*judged, prog);
      }
      continue;
    }
    // Ends the whole table, not just this case, because the error read below exists only for a
    // refusal.
    ASSERT_FALSE(judged) << "started";
    std::string expected = c.refusal;
    // Replaces each mark until none is left, which ends because no value contains a mark. With
    // root /tmp/t, "{prog} runs under {bad}/interp" becomes "/tmp/t/good/prog runs under
    // /tmp/t/bad/interp".
    for (const auto& [mark, value] : std::map<std::string, std::string>{
             {"{prog}", prog}, {"{good}", good}, {"{bad}", bad}, {"{why}", badWhy}})
      for (std::size_t at; (at = expected.find(mark)) != std::string::npos;)
        expected.replace(at, mark.size(), value);
    EXPECT_EQ(judged.error().Text(), expected);
  }
}

// The judgement follows "#!" files exactly as deep as the kernel does: a
// chain that exec(2) runs is judged, one it refuses is refused.
TEST_F(ProgramTrust, FollowsInterpretersAsDeepAsTheKernel) {
  // The chain ends in a program that exits 0 and ignores the script paths it receives as
  // arguments, so status 0 means that the whole chain ran.
  std::string previous = "/bin/true";
  for (int depth = 1; depth <= 7; ++depth) {
    SCOPED_TRACE("scripts in the chain: " + std::to_string(depth));
    // Script s1 names /bin/true, s2 names s1, and so on up to s7, so each round adds exactly one
    // level.
    const std::string script = Put(good + "/s" + std::to_string(depth), "#!" + previous + "\n");
    previous = script;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child reports through its exit status: 42 for ELOOP, 43 for any other exec error. It
      // leaves with _exit so that it runs neither gtest's cleanup nor the fixture's removal of the
      // shared tree.
      char* const argv[] = {const_cast<char*>(script.c_str()), nullptr};
      ::execv(script.c_str(), argv);
      ::_exit(errno == ELOOP ? 42 : 43);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // The kernel's limit is observed here rather than written down, so the test holds whatever
    // depth the running kernel allows.
    const bool kernelRuns = WEXITSTATUS(status) == 0;
    if (!kernelRuns) {
      EXPECT_EQ(WEXITSTATUS(status), 42) << "exec failed otherwise than for depth";
    }
    const sysio::Result<std::string> judged = Judge(script, {});
    EXPECT_EQ(judged.Ok(), kernelRuns) << (judged ? "" : judged.error().Text());
    if (!judged) {
      EXPECT_EQ(judged.error().code, ELOOP);
    }
  }
}

// The detached loader judges as a session leader without a terminal: a
// program path that names a terminal must not hand it one.
TEST_F(ProgramTrust, TerminalAsTheProgramDoesNotBecomeTheControllingTerminal) {
  // Runs in a child because setsid changes the session of the calling process, which must not be
  // the test runner's.
  const std::string result = testsupport::RunInChild([]() -> std::string {
    if (::setsid() < 0) return "setsid failed";
    // A session leader without a terminal may acquire the one it opens. O_NOCTTY keeps this open
    // from doing so, which would spoil the check below.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
      return testsupport::SkipBecause("no pseudo-terminal to open");
    const std::string terminal = ::ptsname(master);
    // Takes away group and other access, so that the terminal's mode gives no reason for a
    // refusal.
    if (::chmod(terminal.c_str(), 0600) != 0) return "cannot make the terminal private";
    const char* const envp[] = {nullptr};
    const sysio::Result<std::string> judged = JudgeProgram(terminal, envp);
    if (!judged) return testsupport::SkipBecause("the walk refuses " + judged.error().Text());
    // /dev/tty opens only for a process that has a controlling terminal, so success here means
    // that the judgement acquired one.
    if (::open("/dev/tty", O_RDONLY | O_CLOEXEC) >= 0)
      return "judging " + terminal + " made it the controlling terminal";
    return "";
  });
  // The child's string has three meanings: empty for a pass, a marked reason for a skip, and any
  // other text for the failure to show.
  if (const std::optional<std::string> skip = testsupport::SkipReason(result))
    GTEST_SKIP() << *skip;
  EXPECT_EQ(result, "");
}

// A graph built to cost is cut with a reason.
TEST_F(ProgramTrust, LibraryGraphIsBounded) {
  // More than the limit of 512. The chain has no cycle and each library has its own name, so
  // remembering libraries already met cannot shorten it. The last one needs lib600.so, which is
  // never written; the limit must strike before that matters.
  constexpr int kChain = 600;
  Program(good + "/prog", {.needed = {"lib0.so"}, .runpath = {good}});
  for (int i = 0; i < kChain; ++i)
    Library(good + "/lib" + std::to_string(i) + ".so",
            {.needed = {"lib" + std::to_string(i + 1) + ".so"}, .runpath = {"$ORIGIN"}});
  const sysio::Result<std::string> judged = Judge(good + "/prog", {});
  ASSERT_FALSE(judged);
  EXPECT_EQ(judged.error().code, E2BIG);
  EXPECT_NE(judged.error().Text().find("more than 512 libraries to judge"), std::string::npos)
      << judged.error().Text();
}

}  // namespace
}  // namespace tesk
