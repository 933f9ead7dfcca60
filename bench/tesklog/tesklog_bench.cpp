// Throughput of TeskLog::Print with rotation on (threshold far away) and a
// free-space floor above 0, against a loop that makes only the system calls a
// record needs: statvfs of the directory, stat of the file and one write of a
// line of the same length. Printed at the end: Print's rate over that floor's,
// single-threaded and with two threads. spdlog's rotating file sink, flushing
// every record, is shown for context.
//
//   build-log/bench/tesklog/tesklog_bench [--benchmark_min_time=1]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "tesklog/tesklog.h"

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

tesk::TeskLog& Logger() {
  static tesk::LogConfig conf = [] {
    tesk::LogConfig c;
    c.RotateConfig = {"100000", "10", "YES"};  // threshold of 100000 MB: never reached
    c.Disklimit = 1;
    return c;
  }();
  static std::unique_ptr<tesk::TeskLog> log = [] {
    auto [created, err] = tesk::CreateTeskLog(&conf, tesk::LOG_LEVEL_DEBUG2, tesk::LOG_OUTPUT_FILE,
                                              BenchDir() + "/print", 1);
    if (err != nullptr || !created->hasLogFile()) std::abort();
    return std::move(created);
  }();
  return *log;
}

// A line as long as the one Print writes for kMessage.
const std::string& SameLengthLine() {
  static const std::string line = [] {
    tesk::LineLogger stamp;
    std::string buf;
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

void BM_SyscallFloor(benchmark::State& state) {
  static const std::string dir = BenchDir() + "/floor";
  static const std::string file = dir + "/floor.log";
  static const int fd = [] {
    std::filesystem::create_directories(dir);
    return ::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  }();
  const std::string& line = SameLengthLine();
  for (auto _ : state) {
    struct statvfs vfs {};
    struct stat st {};
    benchmark::DoNotOptimize(::statvfs(dir.c_str(), &vfs));
    benchmark::DoNotOptimize(::stat(file.c_str(), &st));
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyscallFloor)->Threads(1)->Threads(2)->UseRealTime();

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

// Console output as usual, plus the rates kept for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto it = run.counters.find("items_per_second");
      if (it != run.counters.end() && run.run_type == Run::RT_Iteration)
        rates[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* threads : {"1", "2"}) {
    const std::string suffix = std::string("/real_time/threads:") + threads;
    const auto print = reporter.rates.find("BM_Print" + suffix);
    const auto floor = reporter.rates.find("BM_SyscallFloor" + suffix);
    if (print == reporter.rates.end() || floor == reporter.rates.end()) continue;
    std::printf("threads %s: Print %.0f records/s, floor %.0f records/s, Print/floor = %.3f\n",
                threads, print->second, floor->second, print->second / floor->second);
  }
  std::error_code ec;
  std::filesystem::remove_all(BenchDir(), ec);
  benchmark::Shutdown();
  return 0;
}
