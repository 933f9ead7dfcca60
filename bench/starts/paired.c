/* Times two commands started alternately, so that a busy moment of a shared machine falls
 * on both of a pair rather than on one command's whole series:
 *
 *   paired ROUNDS PAIRS [--whole] -- [NAME=VALUE...] PROGRAM [ARG...] -- [NAME=VALUE...] FLOOR
 * [ARG...]
 *
 * Each command runs with the environment of this program plus its leading NAME=VALUE
 * words, standard input and error on /dev/null, and is timed until it has exited; with
 * --whole, also until every process that holds its standard output (a pipe) has closed
 * it, so that a program that detaches is timed until its detached part has ended too.
 * A command that does not end with status 0 stops the run with status 1. The order
 * within a pair alternates. Every round starts PAIRS pairs after a warm-up of a tenth of
 * that and prints the median wall time of each command and the median of the pairs'
 * ratios PROGRAM/FLOOR; the last line is the median of the rounds' ratios:
 *
 *   round 1: 812.4 us vs 701.9 us, ratio 1.157
 *   ...
 *   median ratio 1.150
 */
#define _GNU_SOURCE /* pipe2 */
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

struct command {
  char** env; /* this program's environment, then the command's own entries */
  char** argv;
};

static int usage(const char* self) {
  fprintf(stderr,
          "usage: %s ROUNDS PAIRS [--whole] -- [NAME=VALUE...] PROGRAM [ARG...] -- "
          "[NAME=VALUE...] FLOOR [ARG...]\n",
          self);
  return 2;
}

/* Splits words[0..count) (one command) into its environment entries and its arguments. */
static int parse_command(char** words, int count, struct command* command) {
  int assignments = 0;
  while (assignments < count && words[assignments][0] != '=' &&
         strchr(words[assignments], '=') != NULL) {
    ++assignments;
  }
  if (assignments == count) return -1;
  size_t inherited = 0;
  while (environ[inherited] != NULL) ++inherited;
  command->env = calloc(inherited + (size_t)assignments + 1, sizeof(char*));
  command->argv = calloc((size_t)(count - assignments) + 1, sizeof(char*));
  if (command->env == NULL || command->argv == NULL) return -1;
  size_t e = 0;
  for (size_t i = 0; i < inherited; ++i) command->env[e++] = environ[i];
  for (int i = 0; i < assignments; ++i) command->env[e++] = words[i];
  for (int i = assignments; i < count; ++i) command->argv[i - assignments] = words[i];
  return 0;
}

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

/* The wall time of one run in microseconds, or a negative value when it failed. */
static double time_one_run(const struct command* command, int whole) {
  int out[2] = {-1, -1};
  if (whole && pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (whole) {
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const double start = now_us();
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, command->argv[0], &actions, NULL, command->argv, command->env);
  posix_spawn_file_actions_destroy(&actions);
  if (whole) close(out[1]);
  if (spawned != 0) {
    if (whole) close(out[0]);
    return -1;
  }
  int failed = 0;
  if (whole) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) != 0) {
      if (n < 0 && errno != EINTR) {
        failed = 1;
        break;
      }
    }
    close(out[0]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  const double end = now_us();
  if (failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return end - start;
}

static int compare(const void* a, const void* b) {
  const double x = *(const double*)a;
  const double y = *(const double*)b;
  return (x > y) - (x < y);
}

/* Sorts `values` in place. */
static double median(double* values, int n) {
  qsort(values, (size_t)n, sizeof *values, compare);
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int main(int argc, char** argv) {
  if (argc < 6) return usage(argv[0]);
  const int rounds = atoi(argv[1]);
  const int pairs = atoi(argv[2]);
  if (rounds <= 0 || pairs <= 0) return usage(argv[0]);
  int next = 3;
  int whole = 0;
  if (strcmp(argv[next], "--whole") == 0) {
    whole = 1;
    ++next;
  }
  if (strcmp(argv[next], "--") != 0) return usage(argv[0]);
  const int first = next + 1;
  int second = first;
  while (second < argc && strcmp(argv[second], "--") != 0) ++second;
  if (second >= argc - 1) return usage(argv[0]);
  struct command commands[2];
  if (parse_command(argv + first, second - first, &commands[0]) != 0 ||
      parse_command(argv + second + 1, argc - second - 1, &commands[1]) != 0) {
    return usage(argv[0]);
  }

  double* times[2] = {calloc((size_t)pairs, sizeof(double)), calloc((size_t)pairs, sizeof(double))};
  double* ratios = calloc((size_t)pairs, sizeof(double));
  double* round_ratios = calloc((size_t)rounds, sizeof(double));
  if (times[0] == NULL || times[1] == NULL || ratios == NULL || round_ratios == NULL) return 1;
  const int warmup = pairs / 10 > 0 ? pairs / 10 : 1;
  for (int round = 0; round < rounds; ++round) {
    for (int i = -warmup; i < pairs; ++i) {
      double pair[2];
      const int leader = i & 1; /* which command goes first alternates */
      for (int k = 0; k < 2; ++k) {
        const int which = k == 0 ? leader : 1 - leader;
        pair[which] = time_one_run(&commands[which], whole);
        if (pair[which] < 0) {
          fprintf(stderr, "%s: not started, or did not end with status 0\n",
                  commands[which].argv[0]);
          return 1;
        }
      }
      if (i < 0) continue;
      times[0][i] = pair[0];
      times[1][i] = pair[1];
      ratios[i] = pair[0] / pair[1];
    }
    round_ratios[round] = median(ratios, pairs);
    printf("round %d: %.1f us vs %.1f us, ratio %.3f\n", round + 1, median(times[0], pairs),
           median(times[1], pairs), round_ratios[round]);
    fflush(stdout);
  }
  printf("median ratio %.3f\n", median(round_ratios, rounds));
  return 0;
}
