// Throughput of TeskLog::Print with rotation on (threshold far away) and a
// free-space floor above 0, against two loops that make only the system calls
// a record needs, with a line of the same length, in a directory as deep as
// the logger's:
//   descriptor floor  fstatvfs of the directory held, fstatat of the file in
//                     it, one write: what a logger that holds its directory
//                     cannot do without;
//   path floor        statvfs and stat by path, one write: what a logger that
//                     looks its directory up on every record pays.
// Printed at the end, side by side: Print's rate over each floor's,
// single-threaded and with two threads, and the directory's depth.
// TESKLOG_BENCH_DEPTH=N nests the directories N elements deep (at least 3).
// On a busy machine, take the benchmarks in turns and compare medians:
//   --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
// spdlog's rotating file sink, flushing every record, is shown for context.
//
// Then rotation under contention: a logger that rotates at 1 MB, starting at
// the threshold, once alone and once while another account (nobody, when run
// as root) holds every lock it can take on the log directory and its files.
// Printed at the end: the two rates side by side, and their ratio.
//
//   build/bench/tesklog/tesklog_bench [--benchmark_min_time=1]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "tesklog/tesklog.h"
#include "testsupport/locker.h"

namespace {

const std::string kMessage(100, 'm');  // a typical operational record

const std::string& BenchDir() {
  static const std::string dir = [] {
    char name[] = "/tmp/tesklog-bench-XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    return std::string(name);
  }();
  return dir;
}

// The directory below BenchDir() where the logger and the floors write, each
// in a directory of its own `leaf`: as many elements deep as
// TESKLOG_BENCH_DEPTH asks (BenchDir()/<leaf> is 3 deep).
std::string DeepDir(const std::string& leaf) {
  const char* asked = std::getenv("TESKLOG_BENCH_DEPTH");
  const int depth = asked != nullptr ? std::max(3, std::atoi(asked)) : 3;
  std::string dir = BenchDir();
  for (int level = 3; level < depth; ++level) dir += "/d" + std::to_string(level);
  dir += "/" + leaf;
  std::filesystem::create_directories(dir);
  return dir;
}

// The number of elements of the absolute path `path`.
int DepthOf(const std::string& path) {
  return static_cast<int>(std::count(path.begin(), path.end(), '/'));
}

const std::string& PrintDir() {
  static const std::string dir = DeepDir("print");
  return dir;
}

tesk::TeskLog& Logger() {
  static tesk::LogConfig conf = [] {
    tesk::LogConfig c;
    c.RotateConfig = {"100000", "10", "YES"};  // threshold of 100000 MB: never reached
    c.Disklimit = 1;
    return c;
  }();
  static std::unique_ptr<tesk::TeskLog> log = [] {
    auto [created, err] =
        tesk::CreateTeskLog(&conf, tesk::LOG_LEVEL_DEBUG2, tesk::LOG_OUTPUT_FILE, PrintDir(), 1);
    if (err != nullptr || !created->HasLogFile()) std::abort();
    return std::move(created);
  }();
  return *log;
}

// A line as long as the one Print writes for kMessage.
const std::string& SameLengthLine() {
  static const std::string line = [] {
    tesk::log_internal::LineLogger stamp;
    std::string buf;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    stamp.SetTime(now);
    stamp.Output(buf, "[INFO][-1]> " + kMessage, tesk::SourceSite::current());
    return std::string(buf.size() - 1, 'f') + "\n";
  }();
  return line;
}

void BM_Print(benchmark::State& state) {
  tesk::TeskLog& log = Logger();
  for (auto _ : state) log.Print(tesk::LOG_LEVEL_INFO, -1, kMessage);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Print)->Threads(1)->Threads(2)->UseRealTime();

// The name the logger gives today's file, which the floors' files take too:
// the kernel's lookup of a name costs by its length.
std::string TodaysName() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char name[32];
  std::strftime(name, sizeof name, "teskov.log-%Y%m%d", &local);
  return name;
}

// A file to append to in a directory of its own, as deep as the logger's and
// named as its file is.
struct FloorFile {
  explicit FloorFile(const std::string& leaf)
      : dir(DeepDir(leaf)),
        name(TodaysName()),
        file(dir + "/" + name),
        dirFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
        fd(::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666)) {
    if (dirFd < 0 || fd < 0) std::abort();
  }
  const std::string dir;
  const std::string name;
  const std::string file;
  const int dirFd;
  const int fd;
};

void BM_DescriptorFloor(benchmark::State& state) {
  static const FloorFile floor("fdfloor");
  const std::string& line = SameLengthLine();
  for (auto _ : state) {
    struct statvfs vfs {};
    struct stat st {};
    benchmark::DoNotOptimize(::fstatvfs(floor.dirFd, &vfs));
    benchmark::DoNotOptimize(::fstatat(floor.dirFd, floor.name.c_str(), &st, AT_SYMLINK_NOFOLLOW));
    benchmark::DoNotOptimize(::write(floor.fd, line.data(), line.size()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DescriptorFloor)->Threads(1)->Threads(2)->UseRealTime();

void BM_PathFloor(benchmark::State& state) {
  static const FloorFile floor("floor");  // a name as long as "print"
  const std::string& line = SameLengthLine();
  for (auto _ : state) {
    struct statvfs vfs {};
    struct stat st {};
    benchmark::DoNotOptimize(::statvfs(floor.dir.c_str(), &vfs));
    benchmark::DoNotOptimize(::stat(floor.file.c_str(), &st));
    benchmark::DoNotOptimize(::write(floor.fd, line.data(), line.size()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PathFloor)->Threads(1)->Threads(2)->UseRealTime();

void BM_SpdlogRotatingFlushEach(benchmark::State& state) {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto l = spdlog::rotating_logger_mt("bench", BenchDir() + "/spdlog/teskov.log",
                                        std::size_t{1} << 40, 10);
    l->set_pattern("%Y/%m/%d %H:%M:%S.%f %s:%#: [%l][-1]> %v");
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  for (auto _ : state) logger->info(kMessage);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogRotatingFlushEach)->Threads(1)->Threads(2)->UseRealTime();

// A logger that rotates at 1 MB with a budget of 99 files a day, in a
// directory of its own whose day's file starts at the threshold.
std::unique_ptr<tesk::TeskLog> RotatingLogger(const std::string& dir) {
  static tesk::LogConfig conf = [] {
    tesk::LogConfig c;
    c.RotateConfig = {"1", "99", "YES"};  // size 1 MB, 99 files a day
    return c;
  }();
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms(0755));
  const std::string day = tesk::TeskLog(&conf, 0, 0, dir, 0).LogFileName();
  const int fd = ::open(day.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, tesk::ONEMB) != 0) std::abort();
  ::close(fd);
  auto [created, err] =
      tesk::CreateTeskLog(&conf, tesk::LOG_LEVEL_DEBUG2, tesk::LOG_OUTPUT_FILE, dir, 0);
  if (err != nullptr || !created->HasLogFile()) std::abort();
  return std::move(created);
}

// Removes the rotated files, so that no run uses up the day's budget.
void RemoveRotated(const std::string& dir) {
  static constexpr std::string_view kDay = "teskov.log-YYYYMMDD";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("teskov.log-", 0) == 0 && name.size() > kDay.size())
      std::filesystem::remove(entry.path());
  }
}

const std::string& LockedDir() {
  static const std::string dir = BenchDir() + "/locked";
  return dir;
}

void RotatingPrint(benchmark::State& state, const std::string& dir) {
  static std::map<std::string, std::unique_ptr<tesk::TeskLog>> loggers;
  auto& log = loggers[dir];
  if (!log) log = RotatingLogger(dir);
  RemoveRotated(dir);
  for (auto _ : state) log->Print(tesk::LOG_LEVEL_INFO, -1, kMessage);
  state.SetItemsProcessed(state.iterations());
}

void BM_PrintRotating(benchmark::State& state) {
  RotatingPrint(state, BenchDir() + "/alone");
}
BENCHMARK(BM_PrintRotating)->UseRealTime();

// The locker is started by main, before any benchmark thread runs.
void BM_PrintRotatingUnderForeignLocks(benchmark::State& state) {
  RotatingPrint(state, LockedDir());
}
BENCHMARK(BM_PrintRotatingUnderForeignLocks)->UseRealTime();

// Console output as usual, plus the rates kept for the ratios: with
// repetitions, each benchmark's median.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto it = run.counters.find("items_per_second");
      if (it == run.counters.end()) continue;
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        rates[name] = it->second.value;
        medians_.insert(name);
      } else if (run.run_type == Run::RT_Iteration && medians_.count(name) == 0) {
        rates[name] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;

 private:
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::filesystem::permissions(BenchDir(), std::filesystem::perms(0755));
  std::filesystem::create_directories(LockedDir());
  std::filesystem::permissions(LockedDir(), std::filesystem::perms(0755));
  const testsupport::ForeignLocker locker(LockedDir());
  if (!locker.unavailable().empty() || !testsupport::FlockHeldByOther(LockedDir())) {
    std::fprintf(stderr, "the locker holds no lock on %s: %s\n", LockedDir().c_str(),
                 locker.unavailable().c_str());
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("directory depth %d (%s)\n", DepthOf(PrintDir()), PrintDir().c_str());
  for (const char* threads : {"1", "2"}) {
    const std::string suffix = std::string("/real_time/threads:") + threads;
    const auto print = reporter.rates.find("BM_Print" + suffix);
    const auto byFd = reporter.rates.find("BM_DescriptorFloor" + suffix);
    const auto byPath = reporter.rates.find("BM_PathFloor" + suffix);
    if (print == reporter.rates.end() || byFd == reporter.rates.end() ||
        byPath == reporter.rates.end())
      continue;
    std::printf(
        "threads %s: Print %.0f records/s; descriptor floor %.0f records/s, Print/floor = %.3f; "
        "path floor %.0f records/s, Print/floor = %.3f\n",
        threads, print->second, byFd->second, print->second / byFd->second, byPath->second,
        print->second / byPath->second);
  }
  const auto alone = reporter.rates.find("BM_PrintRotating/real_time");
  const auto locked = reporter.rates.find("BM_PrintRotatingUnderForeignLocks/real_time");
  if (alone != reporter.rates.end() && locked != reporter.rates.end())
    std::printf(
        "rotating at 1 MB: alone %.0f records/s, under another account's locks %.0f records/s, "
        "locked/alone = %.3f\n",
        alone->second, locked->second, locked->second / alone->second);
  std::error_code ec;
  std::filesystem::remove_all(BenchDir(), ec);
  benchmark::Shutdown();
  return 0;
}
