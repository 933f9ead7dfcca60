// The journal output: entries as journald's native protocol carries them,
// read back from a socket the test binds in journald's place.
#include "tesklog/internal/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "teskerror/teskerrordef.h"
#include "tesklog/logtest_support.h"
#include "tesklog/tesklog.h"
#include "testsupport/child.h"
#include "testsupport/journalsocket.h"
#include "testsupport/output.h"

namespace tesk {
namespace {

using log_internal::JournalOutput;
using log_internal::JournalRecord;
using logtest::MakeConfig;
using testsupport::Datagram;
using testsupport::EntryOf;
using testsupport::FakeJournal;
using testsupport::Field;
using testsupport::Fields;
using testsupport::ReadFile;
using testsupport::TempDir;

// A logger created with the journal output, sending to `journal`.
std::unique_ptr<TeskLog> JournalLogger(LogConfig& conf, const FakeJournal& journal,
                                       std::int64_t level = -1, std::string identifier = "") {
  LogHooks hooks;
  hooks.journalSocket = journal.path();
  hooks.journalIdentifier = std::move(identifier);
  auto [log, err] = CreateTeskLog(&conf, level, LOG_OUTPUT_JOURNAL, "", 0, hooks);
  if (err != nullptr || !log->WritesToJournal()) throw std::runtime_error("no journal output");
  return std::move(log);
}

TEST(JournalOutputTest, OnlyExactJournalSelectsTheJournal) {
  EXPECT_EQ(GetLogOutputID("JOURNAL"), 0x20000000);
  EXPECT_EQ(LOG_OUTPUT_JOURNAL, 536870912);
  for (const char* other : {"journal", "JOURNAL ", "Journal", "JOURNALD"})
    EXPECT_EQ(GetLogOutputID(other), LOG_OUTPUT_STDOUT) << other;
}

// Each record is one entry; its message is the file's line after the date
// and time; a value holding a line feed travels in the binary form, whole.
TEST(JournalOutputTest, EntryCarriesTheRecordsFields) {
  TempDir tmp;
  FakeJournal journal(tmp / "socket");
  LogConfig conf = MakeConfig("yes", "1", "3");
  auto log = JournalLogger(conf, journal, -1, "loader");

  struct Case {
    std::int64_t session;
    std::string text;
    std::string message;  // after "journal_test.cpp:<line>: "
    std::string sessionField;
  };
  const std::vector<Case> cases = {
      {-1, "Started Orvane Loader", "[INFO][-1]> Started Orvane Loader", "<none>"},
      {-99, "ends in a line feed\n", "[INFO][-1]> ends in a line feed", "<none>"},
      {7, "two\nlines", "[INFO][007]> two\nlines", "7"},
      {1234, "", "[INFO][1234]> ", "1234"},
      {0, "=\n\n", "[INFO][000]> =\n", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const int line = __LINE__ + 1;
    log->Print(LOG_LEVEL_INFO, c.session, c.text);
    const std::vector<Datagram> got = journal.Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].hadDescriptor);
    const Fields fields = EntryOf(got[0]);
    EXPECT_EQ(Field(fields, "MESSAGE"),
              "journal_test.cpp:" + std::to_string(line) + ": " + c.message);
    EXPECT_EQ(Field(fields, "PRIORITY"), "6");
    EXPECT_EQ(Field(fields, "TESKOV_LEVEL"), "INFO");
    EXPECT_EQ(Field(fields, "TESKOV_SESSION"), c.sessionField);
    EXPECT_EQ(Field(fields, "SYSLOG_IDENTIFIER"), "loader");
    EXPECT_EQ(Field(fields, "CODE_FILE"), __FILE__);
    EXPECT_EQ(Field(fields, "CODE_LINE"), std::to_string(line));
    EXPECT_NE(Field(fields, "CODE_FUNC").find("TestBody"), std::string::npos)
        << Field(fields, "CODE_FUNC");
    EXPECT_EQ(fields.size(), c.sessionField == "<none>" ? 7u : 8u);
  }
  // The binary form, byte for byte: name, line feed, size, value, line feed.
  std::string entry;
  log_internal::AppendJournalField(entry, "MESSAGE", "a\nb");
  EXPECT_EQ(entry, std::string("MESSAGE\n\x03\0\0\0\0\0\0\0a\nb\n", 20));
  // Printf's position is its caller's too.
  const int line = __LINE__ + 1;
  log->Printf(LOG_LEVEL_INFO, -1, "Loaded Orvane Check : [%d]", 4321);
  const std::vector<Datagram> got = journal.Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Field(EntryOf(got[0]), "MESSAGE"), "journal_test.cpp:" + std::to_string(line) +
                                                   ": [INFO][-1]> Loaded Orvane Check : [4321]");
  EXPECT_EQ(Field(EntryOf(got[0]), "CODE_LINE"), std::to_string(line));
}

TEST(JournalOutputTest, PriorityFollowsTheLevel) {
  struct Case {
    std::int64_t level;
    const char* priority;
    const char* name;
  };
  const Case cases[] = {
      {LOG_LEVEL_FATAL, "2", "FATAL"},
      {LOG_LEVEL_ERROR, "3", "ERROR"},
      {LOG_LEVEL_WARN, "4", "WARN"},
      {LOG_LEVEL_INFO, "6", "INFO"},
      {LOG_LEVEL_STATIS, "6", "STATISTICS"},
      {LOG_LEVEL_DEBUG, "7", "DEBUG"},
      {LOG_LEVEL_DEBUG1, "7", "DEBUG1"},
      {LOG_LEVEL_DEBUG2, "7", "DEBUG2"},
      {-1, "6", "INFO"},
      {8, "6", "INFO"},
      {1 << 20, "6", "INFO"},
  };
  TempDir tmp;
  FakeJournal journal(tmp / "socket");
  LogConfig conf = MakeConfig("no", "", "");
  auto log = JournalLogger(conf, journal, -1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(std::to_string(log_internal::JournalPriority(c.level)), c.priority);
    log->Print(c.level, -1, "x");
    const std::vector<Datagram> got = journal.Drain();
    ASSERT_EQ(got.size(), 1u);
    const Fields fields = EntryOf(got[0]);
    EXPECT_EQ(Field(fields, "PRIORITY"), c.priority);
    EXPECT_EQ(Field(fields, "TESKOV_LEVEL"), c.name);
    EXPECT_NE(Field(fields, "MESSAGE").find(std::string("[") + c.name + "][-1]> x"),
              std::string::npos);
  }
  // The level filter holds as for a file: below Level, nothing is sent.
  auto warnOnly = JournalLogger(conf, journal, LOG_LEVEL_WARN);
  warnOnly->Print(LOG_LEVEL_INFO, -1, "dropped");
  warnOnly->Print(-5, -1, "dropped");
  EXPECT_TRUE(journal.Drain().empty());
}

// The program's name: argv[0]'s last element, else the executable's, else
// the kernel's name of the thread, also where /proc is missing.
TEST(JournalOutputTest, IdentifierWhenArgvZeroIsEmpty) {
  EXPECT_EQ(log_internal::JournalIdentifier("/usr/lib/teskov/loader"), "loader");
  EXPECT_EQ(log_internal::JournalIdentifier("sentry"), "sentry");
  EXPECT_EQ(log_internal::JournalIdentifier(""), "tesklog_test");

  // A logger left to find the name itself takes the one the program was
  // started under.
  TempDir tmp;
  FakeJournal journal(tmp / "socket");
  LogConfig conf = MakeConfig("no", "", "");
  auto log = JournalLogger(conf, journal);
  log->Print(LOG_LEVEL_INFO, -1, "x");
  const std::vector<Datagram> got = journal.Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Field(EntryOf(got[0]), "SYSLOG_IDENTIFIER"), "tesklog_test");

  const std::string result = testsupport::RunInChild(
      [] {
        const std::string name = log_internal::JournalIdentifier("");
        return name == "tesklog_test" ? std::string() : "without /proc: \"" + name + '"';
      },
      1, "/proc");
  if (const auto skip = testsupport::SkipReason(result)) GTEST_SKIP() << *skip;
  EXPECT_EQ(result, "");
}

// An entry that the socket cannot take as one datagram goes whole in a
// sealed memfd, with an empty datagram.
TEST(JournalOutputTest, EntryPastTheDatagramLimitGoesInASealedMemfd) {
  TempDir tmp;
  FakeJournal journal(tmp / "socket");
  auto output = JournalOutput::Open(journal.path(), "loader");
  ASSERT_TRUE(output) << output.error().Text();
  const std::size_t limit = (*output)->DatagramLimit();
  ASSERT_GT(limit, 4096u);

  const SourceSite site = SourceSite::current();
  std::string probe;
  log_internal::AppendJournalEntry(probe, {LOG_LEVEL_INFO, -1, "", site}, "loader");
  for (const std::size_t size : {limit - 1, limit, limit + 1, 4 * limit}) {
    SCOPED_TRACE(size);
    // A message that makes the entry `size` bytes, with a line feed so that
    // the binary form's 9 bytes of framing count as well.
    const std::size_t framing = 9 - 1;
    const std::string message = "a\n" + std::string(size - probe.size() - framing - 2, 'm');
    std::string entry;
    log_internal::AppendJournalEntry(entry, {LOG_LEVEL_INFO, -1, message, site}, "loader");
    ASSERT_EQ(entry.size(), size);

    ASSERT_TRUE((*output)->Deliver({LOG_LEVEL_INFO, -1, message, site}));
    std::optional<Datagram> got = journal.Next();
    ASSERT_TRUE(got);
    EXPECT_FALSE(journal.Next());
    if (size <= limit) {
      EXPECT_FALSE(got->hadDescriptor);
      EXPECT_EQ(got->payload, entry);
    } else {
      EXPECT_TRUE(got->hadDescriptor);
      EXPECT_EQ(got->payload, "");
      EXPECT_EQ(got->memfd, entry);
      const int all = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
      EXPECT_EQ(got->seals & all, all);
    }
    EXPECT_EQ(Field(EntryOf(*got), "MESSAGE"), message);
  }
}

// Nobody reads the socket: the first record that finds no room waits once,
// every later one is given up at once (no wait, and no send while the socket
// says it has no room), and the first entry that gets through once there is
// room says how many were dropped.
TEST(JournalOutputTest, FullQueueWaitsOnceThenDropsAndReportsTheCount) {
  TempDir tmp;
  FakeJournal journal(tmp / "socket");
  auto output = JournalOutput::Open(journal.path(), "t");
  ASSERT_TRUE(output) << output.error().Text();
  const SourceSite site = SourceSite::current();
  const std::string text(200, 'r');
  const JournalRecord record{LOG_LEVEL_INFO, -1, text, site};

  int taken = 0;
  while ((*output)->Deliver(record)) ASSERT_LT(++taken, 1'000'000);
  ASSERT_GT(taken, 0);
  const auto atFirstLoss = (*output)->counters();
  EXPECT_EQ(atFirstLoss.waits, 1u);
  EXPECT_EQ(atFirstLoss.sends, static_cast<std::uint64_t>(taken) + 2);  // the try, the retry
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE((*output)->Refuses());
    EXPECT_FALSE((*output)->Deliver(record));  // tried all the same: one send each, no wait
  }
  const auto later = (*output)->counters();
  EXPECT_EQ(later.waits, 1u);
  EXPECT_EQ(later.sends, atFirstLoss.sends + 100);
  // Room again: the next entry goes through, and the output no longer refuses.
  journal.Drain();
  EXPECT_FALSE((*output)->Refuses());
  EXPECT_TRUE((*output)->Deliver(record));
  EXPECT_EQ((*output)->counters().waits, 1u);

  // The logger counts what the output gives up and reports it first.
  LogConfig conf = MakeConfig("no", "", "");
  auto log = JournalLogger(conf, journal);
  journal.Drain();
  int delivered = 0;
  const int written = 300;
  for (int i = 0; i < written; ++i) log->Print(LOG_LEVEL_INFO, i, std::string(200, 'x'));
  for (const Datagram& d : journal.Drain()) {
    EXPECT_EQ(Field(EntryOf(d), "TESKOV_SESSION"), std::to_string(delivered));
    ++delivered;
  }
  ASSERT_LT(delivered, written);
  const int line = __LINE__ + 1;
  log->Print(LOG_LEVEL_ERROR, 5, "after the loss");
  const std::vector<Datagram> got = journal.Drain();
  ASSERT_EQ(got.size(), 2u);
  const Fields report = EntryOf(got[0]);
  EXPECT_EQ(Field(report, "MESSAGE"),
            "journal_test.cpp:" + std::to_string(line) + ": [WARN][-1]> " +
                std::to_string(written - delivered) +
                " records were dropped before this entry: the journal did not take them in");
  EXPECT_EQ(Field(report, "PRIORITY"), "4");
  EXPECT_EQ(Field(EntryOf(got[1]), "MESSAGE"),
            "journal_test.cpp:" + std::to_string(line) + ": [ERROR][005]> after the loss");
  // Reported once: the next record comes alone.
  log->Print(LOG_LEVEL_INFO, -1, "next");
  EXPECT_EQ(journal.Drain().size(), 1u);
}

// A forked child starts with nothing lost; the parent still reports its own.
TEST(JournalOutputTest, ForkedChildDoesNotRepeatTheParentsLoss) {
  TempDir tmp;
  FakeJournal journal(tmp / "socket");
  LogConfig conf = MakeConfig("no", "", "");
  auto log = JournalLogger(conf, journal);
  for (int i = 0; i < 2000; ++i) log->Print(LOG_LEVEL_INFO, -1, std::string(200, 'x'));
  journal.Drain();
  const std::string result = testsupport::RunInChild([&] {
    log->Print(LOG_LEVEL_INFO, -1, "from the child");
    return std::string();
  });
  EXPECT_EQ(result, "");
  std::vector<Datagram> got = journal.Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(Field(EntryOf(got[0]), "MESSAGE").find("> from the child"), std::string::npos);
  log->Print(LOG_LEVEL_INFO, -1, "from the parent");
  got = journal.Drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(Field(EntryOf(got[0]), "MESSAGE").find("records were dropped"), std::string::npos);
}

// Threads write at once while a reader keeps up: every entry arrives whole,
// and every record is either delivered or counted in a loss report.
TEST(JournalOutputTest, ThreadsLoseNothingSilently) {
  TempDir tmp;
  FakeJournal journal(tmp / "socket");
  LogConfig conf = MakeConfig("no", "", "");
  auto log = JournalLogger(conf, journal);
  constexpr int kThreads = 2, kEach = 2000;
  std::atomic<bool> writing{true};
  std::uint64_t entries = 0, reportedLost = 0;
  std::thread reader([&] {
    for (;;) {
      // Read before the poll: once writing is over, the last entry is queued.
      const bool over = !writing;
      pollfd want{journal.fd(), POLLIN, 0};
      if (::poll(&want, 1, 50) == 0 && over) return;
      while (std::optional<Datagram> d = journal.Next()) {
        if (d->payload.empty() && !d->hadDescriptor) continue;  // AwaitJournal's mark
        const Fields fields = EntryOf(*d);
        const std::string message = Field(fields, "MESSAGE");
        if (Field(fields, "PRIORITY") == "4") {
          reportedLost += std::stoull(message.substr(message.find("> ") + 2));
        } else {
          EXPECT_EQ(message.substr(message.find("> ") + 2), std::string(100, 'w'));
          ++entries;
        }
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) log->Print(LOG_LEVEL_INFO, -1, std::string(100, 'w'));
    });
  for (auto& w : writers) w.join();
  // The last loss, if any, is reported with one more record, once the
  // reader has caught up.
  log->AwaitJournal();
  log->Print(LOG_LEVEL_INFO, -1, std::string(100, 'w'));
  writing = false;
  reader.join();
  EXPECT_EQ(entries + reportedLost, kThreads * kEach + 1u);
}

// journald restarted: the socket's peer is gone, and the next record connects
// to the new one at the same path, without a loss.
TEST(JournalOutputTest, RestartedJournaldIsReachedAgain) {
  TempDir tmp;
  auto journal = std::make_unique<FakeJournal>(tmp / "socket");
  LogConfig conf = MakeConfig("no", "", "");
  auto log = JournalLogger(conf, *journal);
  log->Print(LOG_LEVEL_INFO, -1, "before");
  EXPECT_EQ(journal->Drain().size(), 1u);
  journal.reset();
  ASSERT_EQ(::unlink((tmp / "socket").c_str()), 0);
  journal = std::make_unique<FakeJournal>(tmp / "socket");
  log->Print(LOG_LEVEL_INFO, -1, "after");
  const std::vector<Datagram> got = journal->Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(Field(EntryOf(got[0]), "MESSAGE").find("> after"), std::string::npos);
}

// A program that ends right after its records waits until journald has read
// them: the reader here takes its time over each datagram.
TEST(JournalOutputTest, AwaitJournalReturnsOnceEverythingSentIsRead) {
  TempDir tmp;
  FakeJournal journal(tmp / "socket");
  LogConfig conf = MakeConfig("no", "", "");
  auto log = JournalLogger(conf, journal);
  for (int i = 0; i < 3; ++i) log->Print(LOG_LEVEL_INFO, -1, "x");
  std::atomic<int> read{0};
  std::thread reader([&] {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (read < 4 && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (journal.Next()) ++read;
    }
  });
  log->AwaitJournal();
  // Nothing is left in the queue: the reader has taken the three entries and
  // the empty datagram that marks their end.
  EXPECT_FALSE(journal.Next());
  reader.join();
  EXPECT_EQ(read, 4);
}

// No journal to reach at creation: one failed-open report naming the socket,
// and the records go to the day's file, in the directory held.
TEST(JournalOutputTest, NoSocketAtCreationFallsBackToTheFileReportedOnce) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"missing", [](const std::string&) {}, "no such file or directory"},
      {"a plain file", [](const std::string& p) { testsupport::WriteFile(p, ""); },
       "connection refused"},
      {"a socket nobody reads any more", [](const std::string& p) { FakeJournal gone(p); },
       "connection refused"},
      // Neither blocks the creation.
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "connection refused"},
      {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); },
       "connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string socket = tmp / "socket";
    c.plant(socket);
    LogConfig conf = MakeConfig("yes", "1", "3");
    LogHooks hooks;
    hooks.journalSocket = socket;
    testsupport::StdoutCapture capture;
    auto [log, err] = CreateTeskLog(&conf, -1, LOG_OUTPUT_JOURNAL, tmp / "log", 0, hooks);
    log->Print(LOG_LEVEL_INFO, -1, "into the file");
    const std::string printed = capture.Stop();

    EXPECT_EQ(err, TESKERRFileOpen);
    EXPECT_FALSE(log->WritesToJournal());
    const std::string want =
        "Code: 4, Message: File Open Error, Error: connect " + socket + ": " + c.why + "\n";
    EXPECT_EQ(printed.rfind("[teskerror.cpp:", 0), 0u) << printed;
    EXPECT_TRUE(printed.ends_with(want)) << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    ASSERT_TRUE(log->HasLogFile());
    EXPECT_NE(ReadFile(log->LogFileName()).find("[INFO][-1]> into the file\n"), std::string::npos);
    log->AwaitJournal();  // nothing to wait for
  }
}

}  // namespace
}  // namespace tesk
