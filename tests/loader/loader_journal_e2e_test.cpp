// End-to-end tests of the built loader with <OUTPUT>JOURNAL</OUTPUT>: each
// runs the loader in a mount namespace of its own whose /run is a fresh
// tmpfs, so that journald's socket is missing, or is a socket the test binds
// at journald's fixed path, whatever runs on this host.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/child.h"
#include "testsupport/files.h"
#include "testsupport/journalsocket.h"
#include "testsupport/subprocess.h"
#include "testsupport/tempdir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::Datagram;
using testsupport::EntryOf;
using testsupport::Field;
using testsupport::Fields;

class LoaderJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home / "config");
    fs::create_directories(home / "bin");
    fs::permissions(home / "config", fs::perms(0755));
    fs::permissions(home / "bin", fs::perms(0755));
    testsupport::WriteFile(
        home / "config" / "teskov.xml",
        "<TESKOV><LOG><PATH>log</PATH><LEVEL>INFO</LEVEL><OUTPUT>JOURNAL</OUTPUT>"
        "<ROTATE size=\"30\" num=\"10\" yesno=\"YES\"/></LOG></TESKOV>\n");
    fs::permissions(home / "config" / "teskov.xml", fs::perms(0644));
    fs::copy_file(CHECK_RECORDER, home / "bin" / "orvaneCheck");
    fs::permissions(home / "bin" / "orvaneCheck", fs::perms(0755));
  }

  // Runs `body` in a child with a fresh tmpfs on /run; skips the test when
  // that cannot be made (no root, no mount namespaces).
  void InFreshRun(const std::function<std::string()>& body) {
    const std::string result = testsupport::RunInChild(body, 4, "/run");
    if (const auto skip = testsupport::SkipReason(result)) GTEST_SKIP() << *skip;
    EXPECT_EQ(result, "");
  }

  testsupport::Outcome RunLoader() const {
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TESKOV_ROOT=" + home.string(),
                                          "RECORD_FILE=" + recordFile.string()};
    return testsupport::RunToEnd(
        {.argv = {LOADER}, .env = env, .beforeExec = [] { ::close_range(3, ~0U, 0); }});
  }

  // What the log directory holds (nothing when it is missing).
  std::vector<std::string> LogFiles() const {
    return fs::exists(home / "log") ? testsupport::ListNames(home / "log")
                                    : std::vector<std::string>{};
  }

 private:
  testsupport::TempDir dir_;

 protected:
  fs::path home = dir_.path();
  fs::path recordFile = home / "record";
};

// The records are entries with their fields, the last one read before the
// loader ends (the empty datagram that marks the end follows it), and no log
// file is written.
// Whether `message` is the loader's INFO record `text` without a session, as
// the file line holds it after the date and time: "main.cpp:<line>: ...".
bool IsLoaderRecord(const std::string& message, const std::string& text) {
  constexpr std::string_view kFile = "main.cpp:";
  if (!message.starts_with(kFile)) return false;
  std::size_t end = kFile.size();
  while (end < message.size() && message[end] >= '0' && message[end] <= '9') ++end;
  return end > kFile.size() && message.substr(end) == ": [INFO][-1]> " + text;
}

TEST_F(LoaderJournalTest, RecordsAreJournalEntriesAndNoFileIsWritten) {
  InFreshRun([&]() -> std::string {
    fs::create_directories("/run/systemd/journal");
    testsupport::FakeJournal journal("/run/systemd/journal/socket");
    const testsupport::Outcome run = RunLoader();
    if (!run.ended || run.exitStatus != 0 || !run.out.empty())
      return "loader: status " + std::to_string(run.exitStatus) + ", printed: " + run.out;
    std::vector<Datagram> got = journal.Drain();
    if (got.size() != 3 || !got[2].payload.empty() || got[2].hadDescriptor)
      return "not two entries and the end mark: " + std::to_string(got.size()) + " datagrams";
    // The check program's own pid, as it recorded it.
    (void)testsupport::WaitFor([&] { return fs::exists(recordFile); }, std::chrono::seconds(10));
    const std::string record = fs::exists(recordFile) ? testsupport::ReadFile(recordFile) : "";
    const std::string pid =
        record.starts_with("pid=") ? record.substr(4, record.find('\n') - 4) : "?";
    std::string problems;
    for (int i = 0; i < 2; ++i) {
      const Fields fields = EntryOf(got[i]);
      const std::string message = Field(fields, "MESSAGE");
      if (!IsLoaderRecord(message,
                          i == 0 ? "Started Orvane Loader" : "Loaded Orvane Check : [" + pid + "]"))
        problems += "MESSAGE " + message + " (check program " + pid + "); ";
      if (Field(fields, "PRIORITY") != "6") problems += "PRIORITY " + Field(fields, "PRIORITY");
      if (Field(fields, "SYSLOG_IDENTIFIER") != "loader")
        problems += "SYSLOG_IDENTIFIER " + Field(fields, "SYSLOG_IDENTIFIER") + "; ";
      if (!Field(fields, "CODE_FILE").ends_with("main.cpp") ||
          Field(fields, "CODE_LINE") != message.substr(9, message.find(':', 9) - 9))
        problems += "CODE_FILE/CODE_LINE " + Field(fields, "CODE_FILE") + ":" +
                    Field(fields, "CODE_LINE") + "; ";
      if (Field(fields, "TESKOV_SESSION") != "<none>") problems += "a TESKOV_SESSION; ";
    }
    if (!LogFiles().empty()) problems += "a log file was written; ";
    return problems;
  });
}

// No journald: one report of the failed open naming the socket, and the
// records go to the day's file; the start goes on.
TEST_F(LoaderJournalTest, NoJournalFallsBackToTheDaysFileReportedOnce) {
  InFreshRun([&]() -> std::string {
    const testsupport::Outcome run = RunLoader();
    if (!run.ended || run.exitStatus != 0)
      return "loader: status " + std::to_string(run.exitStatus);
    const std::string want =
        "Code: 4, Message: File Open Error, Error: connect /run/systemd/journal/socket: no such "
        "file or directory\n";
    if (!run.out.ends_with(want) || std::count(run.out.begin(), run.out.end(), '\n') != 1)
      return "printed: " + run.out;
    const std::vector<std::string> files = LogFiles();
    if (files.size() != 1) return std::to_string(files.size()) + " files in the log directory";
    const std::string log = testsupport::ReadFile(home / "log" / files[0]);
    if (log.find("[INFO][-1]> Started Orvane Loader\n") == std::string::npos ||
        log.find("[INFO][-1]> Loaded Orvane Check : [") == std::string::npos)
      return "the day's file holds: " + log;
    return "";
  });
}

}  // namespace
