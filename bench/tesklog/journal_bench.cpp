// The logger's journal output against libsystemd's sd_journal_send, with the
// same fields, into a live journald; and the cost of a record while the
// journal's queue is full.
//
//   tesklog_journal_bench delivered [ENTRIES [PAIRS]]   (default 20000, 3)
//     Needs a journald with its rate limit off (bench/tesklog/journal_run
//     boots one). Each run sends ENTRIES entries from 1 or 2 threads under an
//     identifier of its own, and lasts from the first send until journald
//     has read the last entry: the logger's AwaitJournal sends an empty
//     datagram to journald's one socket, behind every entry of both clients,
//     and waits until journald has read it. Then the run's entries are counted
//     in the journal. sd_journal_send blocks its caller until journald has
//     room, so it delivers everything at journald's pace; the logger drops
//     what finds the queue full for more than its one wait, so it is offered
//     entries at a pace: a share of sd_journal_send's rate in the same pair,
//     from 105% down, until a run delivers every entry. That run's rate is
//     the logger's. Printed per run: offered rate, delivered, dropped,
//     entries per second, how long the callers were held; per thread count
//     the medians and the median of the pairs' ratios (logger /
//     sd_journal_send); last, for context, the logger unpaced.
//
//   tesklog_journal_bench full-queue [RECORDS]           (default 200000)
//     A socket that nobody reads, bound in a temporary directory in
//     journald's place: the logger fills its queue (the first record that
//     finds no room waits 5 ms, once), then RECORDS more records are timed,
//     all dropped. Printed: nanoseconds per record, median of 9 batches,
//     beside the floor: the one system call a dropped record makes (a poll of
//     the socket) timed alone in the same way.
#define SD_JOURNAL_SUPPRESS_LOCATION  // the same CODE_* fields are given by hand
#include <fmt/format.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tesklog/tesklog.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kText(100, 'm');  // a typical operational record
constexpr std::int64_t kSession = 7;

// The logger's configuration for every run: no rotation, no floor (neither
// applies to the journal).
tesk::LogConfig gConf;

std::unique_ptr<tesk::TeskLog> JournalLogger(const std::string& identifier,
                                             const std::string& socket = "") {
  tesk::LogHooks hooks;
  hooks.journalIdentifier = identifier;
  if (!socket.empty()) hooks.journalSocket = socket;
  auto [log, err] =
      tesk::CreateTeskLog(&gConf, tesk::LOG_LEVEL_INFO, tesk::LOG_OUTPUT_JOURNAL, "", 0, hooks);
  if (err != nullptr || !log->WritesToJournal()) {
    std::fprintf(stderr, "no journal to write to\n");
    std::exit(1);
  }
  return std::move(log);
}

// Entries under `identifier` in the journal, once the count stops growing.
std::uint64_t CountInJournal(const std::string& identifier) {
  std::uint64_t last = UINT64_MAX;
  for (int tries = 0; tries < 50; ++tries) {
    sd_journal* journal = nullptr;
    if (sd_journal_open(&journal, SD_JOURNAL_LOCAL_ONLY) < 0) return 0;
    const std::string match = "SYSLOG_IDENTIFIER=" + identifier;
    sd_journal_add_match(journal, match.data(), match.size());
    std::uint64_t count = 0;
    SD_JOURNAL_FOREACH(journal)++ count;
    sd_journal_close(journal);
    if (count == last) return count;
    last = count;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return last;
}

struct Run {
  double seconds;        // from the first send until journald has read the last
  double callerSeconds;  // until the last send returned to its caller
  std::uint64_t delivered;
};

// `entries` entries from `threads` threads through `send()`, offered at
// `rate` entries per second in all (0: as fast as the sender returns), then
// the wait until journald has read them all.
template <typename Send>
std::pair<double, double> TimeRun(int threads, std::uint64_t entries, double rate,
                                  tesk::TeskLog& barrier, const Send& send) {
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (std::uint64_t i = t; i < entries; i += static_cast<std::uint64_t>(threads)) {
        // Paced by the schedule every 16 entries: entry i is due at i / rate.
        if (rate > 0 && i % 16 < static_cast<std::uint64_t>(threads))
          std::this_thread::sleep_until(
              start + std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>(static_cast<double>(i) / rate)));
        send();
      }
    });
  }
  for (auto& w : workers) w.join();
  const double caller = std::chrono::duration<double>(Clock::now() - start).count();
  barrier.AwaitJournal();
  return {std::chrono::duration<double>(Clock::now() - start).count(), caller};
}

Run LoggerRun(int threads, std::uint64_t entries, double rate, const std::string& identifier,
              tesk::TeskLog& barrier) {
  auto log = JournalLogger(identifier);
  const auto [seconds, caller] = TimeRun(
      threads, entries, rate, barrier, [&] { log->Print(tesk::LOG_LEVEL_INFO, kSession, kText); });
  return {seconds, caller, CountInJournal(identifier)};
}

Run SdJournalRun(int threads, std::uint64_t entries, const std::string& identifier,
                 tesk::TeskLog& barrier) {
  // The logger's MESSAGE, made once: sd_journal_send is not charged for it.
  const std::string message =
      fmt::format("journal_bench.cpp:{}: [INFO][{:03}]> {}", __LINE__, kSession, kText);
  const std::string line = std::to_string(__LINE__);
  const auto [seconds, caller] = TimeRun(threads, entries, 0, barrier, [&] {
    sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=6", "TESKOV_LEVEL=INFO",
                    "TESKOV_SESSION=7", "SYSLOG_IDENTIFIER=%s", identifier.c_str(),
                    "CODE_FILE=" __FILE__, "CODE_LINE=%s", line.c_str(), "CODE_FUNC=%s", __func__,
                    nullptr);
  });
  return {seconds, caller, CountInJournal(identifier)};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void Show(int threads, int pair, const char* name, std::uint64_t entries, const Run& run,
          double offered) {
  const std::uint64_t dropped = entries - std::min(entries, run.delivered);
  std::printf(
      "%d thread(s) pair %d %-16s offered %9s  %7llu delivered %7llu dropped  "
      "%7.0f entries/s  caller held %.3f s%s\n",
      threads, pair, name, offered > 0 ? fmt::format("{:.0f}/s", offered).c_str() : "all",
      static_cast<unsigned long long>(run.delivered), static_cast<unsigned long long>(dropped),
      run.delivered / run.seconds, run.callerSeconds, dropped > 0 ? "  (lost entries)" : "");
}

// Offered rates of the logger, as shares of sd_journal_send's delivered rate
// in the same pair, highest first.
constexpr double kShares[] = {1.05, 1.0, 0.975, 0.95, 0.925, 0.9, 0.85, 0.8, 0.7, 0.5, 0.3};

int Delivered(std::uint64_t entries, int pairs) {
  auto barrier = JournalLogger(fmt::format("tkbench-barrier-{}", getpid()));
  for (const int threads : {1, 2}) {
    std::vector<double> ours, theirs, ratios;
    for (int pair = 0; pair < pairs; ++pair) {
      const std::string tag = fmt::format("{}-{}-{}", getpid(), threads, pair);
      const Run sd = SdJournalRun(threads, entries, "tkbench-sd-" + tag, *barrier);
      Show(threads, pair, "sd_journal_send", entries, sd, 0);
      const double sdRate = sd.delivered / sd.seconds;
      // The logger's zero-loss rate: the highest offered rate at which
      // journald wrote every entry.
      double zeroLoss = 0;
      for (const double share : kShares) {
        const Run logger = LoggerRun(threads, entries, share * sdRate,
                                     fmt::format("tkbench-logger-{}-{}", tag, share), *barrier);
        Show(threads, pair, "logger", entries, logger, share * sdRate);
        if (logger.delivered == entries) {
          zeroLoss = logger.delivered / logger.seconds;
          break;
        }
      }
      ours.push_back(zeroLoss);
      theirs.push_back(sdRate);
      ratios.push_back(zeroLoss / sdRate);
    }
    std::printf(
        "%d thread(s): logger without loss %.0f entries/s, sd_journal_send %.0f "
        "entries/s (medians); median ratio %.3f\n",
        threads, Median(ours), Median(theirs), Median(ratios));
  }
  // For context: the logger unpaced, as fast as its callers go.
  for (const int threads : {1, 2}) {
    const std::string tag = fmt::format("{}-{}-burst", getpid(), threads);
    Show(threads, 0, "logger, a burst", entries,
         LoggerRun(threads, entries, 0, "tkbench-logger-" + tag, *barrier), 0);
  }
  return 0;
}

int FullQueue(int records) {
  char dir[] = "/tmp/tkbench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string path = std::string(dir) + "/socket";
  const int reader = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (reader < 0 || bind(reader, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return 1;
  auto log = JournalLogger("tkbench-full", path);
  // Fills the queue; the record that finds it full waits once.
  for (int i = 0; i < 10000; ++i) log->Print(tesk::LOG_LEVEL_INFO, kSession, kText);
  std::vector<double> perRecord;
  for (int batch = 0; batch < 9; ++batch) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < records; ++i) log->Print(tesk::LOG_LEVEL_INFO, kSession, kText);
    perRecord.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                        records);
  }
  // The floor: a poll of a socket whose peer's queue is full, as many times.
  const int writer = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (writer < 0 || connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return 1;
  std::vector<double> perPoll;
  for (int batch = 0; batch < 9; ++batch) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < records; ++i) {
      pollfd want{writer, POLLOUT, 0};
      if (poll(&want, 1, 0) != 0) return 1;  // the queue must be full
    }
    perPoll.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                      records);
  }
  std::printf(
      "full queue: %.0f ns per record (median of 9 batches of %d, all dropped); "
      "floor, one poll of the socket: %.0f ns\n",
      Median(perRecord), records, Median(perPoll));
  close(writer);
  close(reader);
  unlink(path.c_str());
  rmdir(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "delivered") {
    const std::uint64_t entries = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20000;
    const int pairs = argc > 3 ? std::atoi(argv[3]) : 3;
    return Delivered(entries, pairs);
  }
  if (mode == "full-queue") return FullQueue(argc > 2 ? std::atoi(argv[2]) : 200000);
  std::fprintf(stderr, "usage: %s delivered [ENTRIES [PAIRS]] | full-queue [RECORDS]\n", argv[0]);
  return 2;
}
