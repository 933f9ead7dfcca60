// Times two programs started alternately, so that a busy moment of a shared machine falls
// on both of a pair rather than on one program's whole series:
//
//   bench_paired_starts ROUNDS RUNS PROGRAM FLOOR
//
// Each program is started without arguments, with standard output and error sent to
// /dev/null; the order within a pair alternates. Every round starts RUNS pairs after a
// warm-up of a tenth of that and prints the median wall time of each program and the
// median of the per-pair ratios PROGRAM/FLOOR; the last line is the median of the rounds'
// ratios:
//
//   round 1: 812.4 us vs 701.9 us, ratio 1.157
//   ...
//   median ratio 1.150
//
// Ends with status 1 when a program cannot be started or does not end with status 0.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace {

// The wall time of one run in microseconds, or a negative value when the run failed.
double TimeOneRun(const char* program, const posix_spawn_file_actions_t& actions) {
  char* const argv[] = {const_cast<char*>(program), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, program, &actions, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::micro>(end - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || std::atoi(argv[1]) <= 0 || std::atoi(argv[2]) <= 0) {
    std::fprintf(stderr, "usage: %s ROUNDS RUNS PROGRAM FLOOR\n", argv[0]);
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  const int runs = std::atoi(argv[2]);
  const char* programs[2] = {argv[3], argv[4]};

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<double> roundRatios;
  for (int round = 1; round <= rounds; ++round) {
    std::vector<double> times[2];
    std::vector<double> ratios;
    const int warmup = std::max(1, runs / 10);
    for (int i = -warmup; i < runs; ++i) {
      double pair[2];
      const int first = i & 1;  // which program goes first alternates
      for (int k = 0; k < 2; ++k) {
        const int which = k == 0 ? first : 1 - first;
        pair[which] = TimeOneRun(programs[which], actions);
        if (pair[which] < 0) {
          std::fprintf(stderr, "%s: not started, or did not end with status 0\n", programs[which]);
          return 1;
        }
      }
      if (i < 0) continue;
      times[0].push_back(pair[0]);
      times[1].push_back(pair[1]);
      ratios.push_back(pair[0] / pair[1]);
    }
    roundRatios.push_back(Median(ratios));
    std::printf("round %d: %.1f us vs %.1f us, ratio %.3f\n", round, Median(times[0]),
                Median(times[1]), roundRatios.back());
  }
  std::printf("median ratio %.3f\n", Median(roundRatios));
  return 0;
}
