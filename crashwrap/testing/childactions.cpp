/*
 * Carries out the actions that a test gives its child process as arguments: ending, crashing,
 * signalling itself, writing, waiting or leaving a descendant behind. RunChildActions walks argv
 * from left to right and hands the longer steps to the helpers above it; a step that returns,
 * throws or crashes leaves the later ones undone. The signal handler and AwaitSignals share two
 * globals, the log's descriptor and the flag that ends the wait, so the log is opened before the
 * handlers are installed. A step whose write or fork fails gives status 98.
 */
#include "crashwrap/testing/childactions.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "crashwrap/reportscanner.h"
#include "crashwrap/testing/crashsites.h"

extern char** environ;

namespace crashwrap::testprog {
namespace {

int gSignalLog = -1;
volatile sig_atomic_t gTermSeen = 0;

// Also runs inside OnSignal, so it keeps to strlen, memcpy and write, without allocation or locks.
// Text and newline share the 64-byte buffer, so text may have at most 63 characters; they go out
// in one write so that a line is not split.
void AppendLine(int fd, const char* text) {
  char line[64];
  const std::size_t n = std::strlen(text);
  std::memcpy(line, text, n);
  line[n] = '\n';
  if (::write(fd, line, n + 1) < 0) return;
}

void OnSignal(int sig) {
  AppendLine(gSignalLog, sig == SIGINT ? "SIGINT" : "SIGTERM");
  // Set last, so that the write of SIGTERM is over before AwaitSignals can leave its loop.
  if (sig == SIGTERM) gTermSeen = 1;
}

// Hidden from the sanitizers and the optimiser so that the access really faults.
__attribute__((noinline, no_sanitize("undefined", "address"))) void dereferenceNull() {
  volatile int* volatile pointer = nullptr;
  *pointer = 1;
}

std::string DescribeFd(int fd) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  // readlink adds no terminating null, so the string is built from the returned length.
  return n < 0 ? "closed" : std::string(target, static_cast<std::size_t>(n));
}

void WriteReport(const char* path, int argc, char** argv) {
  // The open takes the lowest free descriptor, so the report lists its own file: with only 0 to 2
  // open on entry, it appears as fd 3.
  std::ofstream file(path);
  for (int i = 0; i < argc; ++i) file << "arg " << argv[i] << '\n';
  for (char** e = environ; *e != nullptr; ++e) file << "env " << *e << '\n';
  for (int fd = 0; fd <= 5; ++fd) file << "fd " << fd << ' ' << DescribeFd(fd) << '\n';
  file << "ignored";
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    // A null new action only queries, so the dispositions stay as inherited; a number that
    // sigaction rejects is left out.
    if (::sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) file << ' ' << sig;
  }
  file << "\nblocked";
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&mask, sig) == 1) file << ' ' << sig;
  }
  file << '\n';
}

// A grandchild that holds the child's error stream (and no other descriptor of the
// child's) while `hold` exists, 75 seconds at most, while the child goes on.
bool StartLingeringDescendant(const char* hold) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid > 0) return true;
  // Descriptor 2 is missing from the list on purpose: a pipe on the error stream then reaches no
  // end of file while this process lives.
  for (int fd : {0, 1, 3, 4, 5}) ::close(fd);
  for (int tries = 0; tries < 7500 && ::access(hold, F_OK) == 0; ++tries) ::usleep(10000);
  ::_exit(0);
}

// A crash report of the marker's line and then `size` bytes of filler, written in
// pieces as a child that writes on after its report would.
bool WriteLongReport(unsigned long long size) {
  // The leading newline puts the marker at the start of a line even when earlier output ended
  // without one.
  const std::string head = "\n" + std::string(kReportMarker) + " long report\n";
  if (::write(STDERR_FILENO, head.data(), head.size()) < 0) return false;
  const std::string chunk(1 << 16, 'x');
  while (size > 0) {
    const std::size_t n = size < chunk.size() ? static_cast<std::size_t>(size) : chunk.size();
    // A write may take less than asked, so size falls by what was really written. With full
    // writes, 100000 bytes go out as 65536 and then 34464.
    const ssize_t written = ::write(STDERR_FILENO, chunk.data(), n);
    if (written <= 0) return false;
    size -= static_cast<unsigned long long>(written);
  }
  return true;
}

void AwaitSignals(const char* path) {
  gSignalLog = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  // Written only once both handlers are in place, so whoever waits for this line can send signals
  // without meeting the default action.
  AppendLine(gSignalLog, "ready");
  while (gTermSeen == 0) ::pause();
}

}  // namespace

int RunChildActions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    // A missing operand reads as an empty string, which atoi turns into 0. Steps that use an
    // operand and go on advance i once more: in "stderr hi exit 3", i goes from 1 to 3, and the
    // result is 3.
    const char* operand = i + 1 < argc ? argv[i + 1] : "";
    if (step == "exit") {
      return std::atoi(operand);
    } else if (step == "stderr") {
      if (::write(STDERR_FILENO, operand, std::strlen(operand)) < 0) return 98;
      ++i;
    } else if (step == "throw") {
      throw std::runtime_error(operand);
    } else if (step == "throw-int") {
      throw 42;
    } else if (step == "segv") {
      dereferenceNull();
    } else if (step == "segv-deep") {
      NullStoreTwoDeep();
    } else if (step == "throw-deep") {
      ThrowTwoDeep();
    } else if (step == "segv-inlined") {
      CallsInlinedStore();
    } else if (step == "segv-thread") {
      NullStoreInThread();
    } else if (step == "long-report") {
      if (!WriteLongReport(std::strtoull(operand, nullptr, 10))) return 98;
      ++i;
    } else if (step == "abort") {
      std::abort();
    } else if (step == "raise") {
      ::raise(std::atoi(operand));
      ++i;
    } else if (step == "sleep") {
      ::sleep(static_cast<unsigned>(std::atoi(operand)));
      ++i;
    } else if (step == "await-file") {
      // Running out of tries is no error: the next step is then done without the file.
      for (int tries = 0; tries < 6000 && ::access(operand, F_OK) != 0; ++tries) ::usleep(10000);
      ++i;
    } else if (step == "linger") {
      if (!StartLingeringDescendant(operand)) return 98;
      ++i;
    } else if (step == "report") {
      WriteReport(operand, argc, argv);
      ++i;
    } else if (step == "await-signals") {
      AwaitSignals(operand);
      ++i;
    } else {
      return 99;
    }
  }
  return 0;
}

}  // namespace crashwrap::testprog
