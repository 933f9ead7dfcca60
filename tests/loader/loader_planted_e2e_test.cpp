// End-to-end tests of the built loader: a check program that root owns but
// that would run with a piece another account planted — its "#!"
// interpreter, the command env finds, its program interpreter, a library
// directory, a library named by path, a preloaded library — is not started,
// and the log says which piece and why.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/account.h"
#include "testsupport/files.h"
#include "testsupport/program.h"
#include "testsupport/subprocess.h"
#include "testsupport/tempdir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ReadFile;
using testsupport::Today;
using testsupport::WriteFile;

// Copies the program `from` to `to` with the placeholder path at the start of
// a string in it replaced by `replacement` (the rest of that string kept, the
// freed bytes zeroed). Returns why not, or "".
std::string CopyPatched(const std::string& from, const std::string& to,
                        const std::string& replacement) {
  std::string bytes = ReadFile(from);
  const std::string placeholder = PLACEHOLDER;
  const std::size_t at = bytes.find(placeholder);
  if (at == std::string::npos) return from + " holds no placeholder";
  if (bytes.find(placeholder, at + 1) != std::string::npos) return from + " holds it twice";
  const std::size_t end = bytes.find('\0', at);
  const std::string tail = bytes.substr(at + placeholder.size(), end - at - placeholder.size());
  const std::string text = replacement + tail;
  if (text.size() > end - at) return "the temporary path is longer than the placeholder";
  bytes.replace(at, end - at, text + std::string(end - at - text.size(), '\0'));
  if (!WriteFile(to, bytes)) return "cannot write " + to;
  return "";
}

class LoaderPlantedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root to give the planted pieces to another account";
    fs::create_directories(home / "config");
    fs::create_directories(home / "bin");
    fs::create_directories(other);
    for (const fs::path& dir : {home, home / "config", home / "bin", other})
      fs::permissions(dir, fs::perms(0755));
    WriteFile(
        home / "config" / "teskov.xml",
        "<TESKOV><LOG><PATH>log</PATH><DISKLIMIT>0</DISKLIMIT><LEVEL>INFO</LEVEL>"
        "<OUTPUT>FILE</OUTPUT><ROTATE size=\"30\" num=\"10\" yesno=\"YES\"/></LOG></TESKOV>\n");
    fs::permissions(home / "config" / "teskov.xml", fs::perms(0644));
  }
  // Copies `from` into the other account's directory as `name`, its own.
  std::string Plant(const std::string& from, const std::string& name) const {
    const fs::path to = other / name;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755));
    return to.string();
  }
  std::vector<std::string> Env() const {
    return {"PATH=/usr/bin:/bin", "TESKOV_ROOT=" + home.string(), "RECORD_FILE=" + record.string()};
  }
  // The last record of today's log, without its stamp.
  std::string LastRecord() const {
    std::istringstream lines(ReadFile(home / "log" / ("teskov.log-" + Today())));
    std::string last;
    for (std::string line; std::getline(lines, line);) last = line.substr(line.find(": ") + 2);
    return last;
  }

 private:
  testsupport::TempDir dir_;

 protected:
  const fs::path home = dir_.path();
  const fs::path other = home / "other";  // the other account's own directory
  const fs::path program = home / "bin" / "orvaneCheck";
  const fs::path record = home / "record";
};

TEST_F(LoaderPlantedTest, PlantedPieceOfTheCheckProgramRefusesTheStart) {
  struct Case {
    const char* name;
    std::function<std::string()> install;  // returns why it could not, or ""
    std::vector<std::string> env;          // added to the usual one
    std::string refused;  // the refusal after "<program>: ", <other>/<program> standing
                          // for those paths; empty: the program starts
  };
  const std::string recorder = CHECK_RECORDER;
  const auto script = [&](const std::string& text) {
    WriteFile(program, text);
    return std::string();
  };
  const Case cases[] = {
      {"control: a script under /bin/sh",
       [&] { return script("#!/bin/sh\nexec '" + recorder + "' \"$@\"\n"); },
       {},
       ""},
      {"#! interpreter",
       [&] {
         WriteFile(other / "interp", "#!/bin/sh\nexec '" + recorder + "' \"$@\"\n");
         fs::permissions(other / "interp", fs::perms(0755));
         return script("#!" + (other / "interp").string() + "\n");
       },
       {},
       "<program> runs under <other>/interp: <why>"},
      {"env finds the other account's command first",
       [&] {
         Plant(recorder, "tool");
         return script("#!/usr/bin/env tool\n");
       },
       {"PATH=" + other.string() + ":/usr/bin:/bin"},
       "<program> runs tool from PATH, which names <other>: <why>"},
      {"program interpreter",
       [&] {
         Plant("/lib64/ld-linux-x86-64.so.2", "ld.so");
         return CopyPatched(CHECK_INTERP, program, (other / "ld.so").string());
       },
       {},
       "<program> is loaded by <other>/ld.so: <why>"},
      {"RUNPATH",
       [&] {
         Plant(PLANTED_LIBRARY, "libplanted.so");
         return CopyPatched(CHECK_RUNPATH, program, other.string());
       },
       {},
       "<program> searches libraries in <other>: <why>"},
      {"RPATH through $ORIGIN",
       [&] {
         Plant(PLANTED_LIBRARY, "libplanted.so");
         return CopyPatched(CHECK_RPATH, program, "$ORIGIN/../other");
       },
       {},
       "<program> searches libraries in <home>/bin/../other: <why>"},
      {"DT_NEEDED by path",
       [&] {
         Plant(PLANTED_LIBRARY, "libplanted.so");
         return CopyPatched(CHECK_NEEDED_PATH, program, other.string());
       },
       {},
       "<program> needs <other>/libplanted.so: <why>"},
      {"LD_PRELOAD",
       [&] {
         Plant(PLANTED_LIBRARY, "libplanted.so");
         fs::copy_file(recorder, program);
         return std::string();
       },
       {"LD_PRELOAD=" + (other / "libplanted.so").string()},
       "LD_PRELOAD names <other>/libplanted.so: <why>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#if defined(__SANITIZE_ADDRESS__)
    // The preload reaches the loader itself, whose AddressSanitizer runtime
    // refuses to start behind a preloaded library: the plain build tests it.
    if (c.name == std::string("LD_PRELOAD")) continue;
#endif
    fs::remove_all(home / "log");
    fs::remove(record);
    fs::remove(program);
    for (const fs::directory_entry& entry : fs::directory_iterator(other)) fs::remove(entry.path());
    ASSERT_EQ(c.install(), "");
    fs::permissions(program, fs::perms(0755));
    // The other account's directory and everything in it are its own.
    ASSERT_EQ(::chown(other.c_str(), testsupport::kUnprivilegedUid, testsupport::kUnprivilegedGid),
              0);
    for (const fs::directory_entry& entry : fs::directory_iterator(other))
      ASSERT_EQ(::chown(entry.path().c_str(), testsupport::kUnprivilegedUid,
                        testsupport::kUnprivilegedGid),
                0);

    std::vector<std::string> env = Env();
    env.insert(env.end(), c.env.begin(), c.env.end());
    // Later entries of the same name are not the ones the program sees.
    if (c.env.size() == 1 && c.env[0].starts_with("PATH=")) env.erase(env.begin());
    const testsupport::Outcome run = testsupport::RunProgram(
        {.argv = {LOADER}, .env = env, .beforeExec = [] { ::close_range(3, ~0U, 0); }});

    if (c.refused.empty()) {
      EXPECT_EQ(run.exitStatus, 0) << run.out << LastRecord();
      EXPECT_TRUE(
          testsupport::WaitFor([&] { return fs::exists(record); }, std::chrono::seconds(10)))
          << "the check program did not run";
      continue;
    }
    std::string expected = c.refused;
    // The loader names the account that owns the planted piece, and what to change.
    const passwd* account = ::getpwuid(65534);
    const std::string owner = account != nullptr ? account->pw_name : "";
    const std::string why =
        other.string() + " is owned by " + (owner.empty() ? "uid 65534" : owner + " (uid 65534)") +
        "; only root may be able to change it: run the service as " +
        (owner.empty() ? "65534" : owner) + " (teskov(7)) or chown root " + other.string();
    for (const auto& [mark, value] :
         {std::pair<std::string, std::string>{"<program>", program.string()},
          {"<other>", other.string()},
          {"<home>", home.string()},
          {"<why>", why}})
      for (std::size_t at; (at = expected.find(mark)) != std::string::npos;)
        expected.replace(at, mark.size(), value);
    EXPECT_EQ(run.exitStatus, 1) << run.out;
    EXPECT_EQ(LastRecord(),
              "[ERROR][-1]> Orvane : fork/exec " + program.string() + ": " + expected);
    EXPECT_FALSE(fs::exists(record)) << "the check program ran";
  }
}

}  // namespace
