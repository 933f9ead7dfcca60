#include "crashwrap/crashwrap.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "crashwrap/crashreporter.h"
#include "crashwrap/reportscanner.h"
#include "crashwrap/signalrelay.h"
#include "crashwrap/symbolizer.h"
#include "sysio/io.h"
#include "sysio/unique_fd.h"

extern char** environ;

namespace crashwrap {
namespace {

// Descriptors that the wrapper opens are moved to this number or above, so that they
// never take the places 0 to 5 that the child's descriptors are arranged into.
constexpr int kFirstPrivateFd = 10;

std::string errnoText(int err) {
  return std::generic_category().message(err);
}

using sysio::UniqueFd;

// A close-on-exec pipe whose ends lie at kFirstPrivateFd or above.
[[nodiscard]] bool makePipe(UniqueFd& readEnd, UniqueFd& writeEnd, int& err) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    err = errno;
    return false;
  }
  const UniqueFd low[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  readEnd.reset(::fcntl(fds[0], F_DUPFD_CLOEXEC, kFirstPrivateFd));
  writeEnd.reset(::fcntl(fds[1], F_DUPFD_CLOEXEC, kFirstPrivateFd));
  if (readEnd.get() < 0 || writeEnd.get() < 0) {
    err = errno;
    return false;
  }
  return true;
}

// The error stream may be gone; the text is dropped then.
void writeAll(int fd, std::string_view text) {
  (void)sysio::WriteAll(fd, text);
}

[[nodiscard]] bool readWholeFile(const char* path, std::string& content) {
  const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    content.append(buf, static_cast<std::size_t>(n));
  }
}

// The running program's own image: a descriptor of the file that this process executes
// (which stays valid when the file is replaced or removed, as an upgrade does), and the
// path that the system reports for it.
struct OwnExecutable {
  UniqueFd image;
  std::string path;
};

// The target of /proc/self/exe, or an empty text with err set.
std::string ownExecutablePath(int& err) {
  std::string path(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) {
      err = errno;
      return {};
    }
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// Opens the image before it is named, so that the name describes the file opened. The
// system marks the name of a removed file with " (deleted)"; that mark is dropped only
// when the opened file really has no name left, so that a file literally named like
// that keeps its name. The child is always started from the descriptor, never by name.
[[nodiscard]] bool ownExecutable(OwnExecutable& own, int& err) {
  const UniqueFd opened(::open("/proc/self/exe", O_PATH | O_CLOEXEC));
  if (opened) own.image.reset(::fcntl(opened.get(), F_DUPFD_CLOEXEC, kFirstPrivateFd));
  if (!own.image) {
    err = errno;
    return false;
  }
  own.path = ownExecutablePath(err);
  if (own.path.empty()) return false;
  constexpr std::string_view kDeleted = " (deleted)";
  struct stat status {};
  if (own.path.ends_with(kDeleted) && ::fstat(own.image.get(), &status) == 0 &&
      status.st_nlink == 0) {
    own.path.resize(own.path.size() - kDeleted.size());
  }
  return true;
}

// The process's arguments after its program name, as the system recorded them.
[[nodiscard]] bool ownArguments(std::vector<std::string>& args) {
  std::string cmdline;
  if (!readWholeFile("/proc/self/cmdline", cmdline)) return false;
  std::size_t start = 0;
  bool first = true;
  while (start < cmdline.size()) {
    std::size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    if (!first) args.emplace_back(cmdline, start, end - start);
    first = false;
    start = end + 1;
  }
  return true;
}

// The parent's environment with the marker added; an inherited marker entry of another
// value is replaced.
std::vector<std::string> childEnvironment() {
  const std::string prefix = std::string(kChildMarkerName) + "=";
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::string_view(*entry).substr(0, prefix.size()) != prefix) env.emplace_back(*entry);
  }
  env.push_back(prefix + kChildMarkerValue);
  return env;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Runs in the forked child: only async-signal-safe calls until exec. On failure the
// reason's errno goes to the status pipe.
[[noreturn]] void execChild(int image, char* const* argv, char* const* envp, int stderrWrite,
                            int statusWrite, const sigset_t& originalMask) {
  signalrelay::Restore();
  // The parent's 0, 1 and 2 become 3, 4 and 5 as well; a closed one leaves its place closed.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::dup2(fd, fd + 3) < 0) ::close(fd + 3);
  }
  int err = 0;
  if (::dup2(stderrWrite, STDERR_FILENO) < 0) {
    err = errno;
  } else {
    ::pthread_sigmask(SIG_SETMASK, &originalMask, nullptr);
    ::fexecve(image, argv, envp);
    err = errno;
  }
  (void)sysio::WriteAll(statusWrite, &err, sizeof err);  // the parent learns of it by EOF too
  ::_exit(127);
}

// Reads the exec outcome: 0 once exec has closed the pipe, else the child's errno.
int execOutcome(int statusRead) {
  int err = 0;
  ssize_t n;
  do {
    n = ::read(statusRead, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

void reap(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

// Copies the child's error stream to the parent's until every writer has closed it
// (normally at the child's end), holding back a crash report.
void copyErrorStream(int fd, ReportScanner& scanner) {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    writeAll(STDERR_FILENO, scanner.Feed(std::string_view(buf, static_cast<std::size_t>(n))));
  }
  writeAll(STDERR_FILENO, scanner.Finish());
}

// Blocks every signal on the calling thread for its lifetime, then restores the mask.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &original_);
  }
  ~AllSignalsBlocked() { unblock(); }
  void unblock() {
    if (blocked_) ::pthread_sigmask(SIG_SETMASK, &original_, nullptr);
    blocked_ = false;
  }
  const sigset_t& original() const { return original_; }

 private:
  sigset_t original_;
  bool blocked_ = true;
};

Result failed(int status, std::string text) {
  return Result{status, std::move(text)};
}

Result runParent(const CrashHandler& crashHandler) {
  int err = 0;
  OwnExecutable own;
  if (!ownExecutable(own, err)) {
    return failed(-1, "crashwrap: cannot determine the own executable file: " + errnoText(err));
  }
  const std::string& path = own.path;
  std::vector<std::string> args{path};
  if (!ownArguments(args)) {
    return failed(1, "crashwrap: child cannot be started: cannot read the own arguments: " +
                         errnoText(errno));
  }
  std::vector<std::string> env = childEnvironment();
  std::vector<char*> argv = pointersTo(args);
  std::vector<char*> envp = pointersTo(env);

  UniqueFd stderrRead, stderrWrite, statusRead, statusWrite;
  if (!makePipe(stderrRead, stderrWrite, err) || !makePipe(statusRead, statusWrite, err)) {
    return failed(1, "crashwrap: child cannot be started: pipe: " + errnoText(err));
  }

  // Signals stay blocked until the child runs; the relay remembers what arrives meanwhile.
  AllSignalsBlocked blocked;
  signalrelay::Catch();
  const pid_t pid = ::fork();
  if (pid == 0) {
    execChild(own.image.get(), argv.data(), envp.data(), stderrWrite.get(), statusWrite.get(),
              blocked.original());
  }
  const int forkErr = errno;
  stderrWrite.reset();
  statusWrite.reset();
  if (pid < 0) {
    signalrelay::Restore();
    return failed(1, "crashwrap: child cannot be started: fork: " + errnoText(forkErr));
  }
  if (const int execErr = execOutcome(statusRead.get()); execErr != 0) {
    reap(pid, nullptr);
    signalrelay::Restore();
    return failed(1, "crashwrap: child cannot be started: " + path + ": " + errnoText(execErr));
  }

  // The child runs: signals are passed on from now on. The copying below shares the
  // waiting thread, so the relay's handler only ever interrupts this thread.
  signalrelay::Forward(pid);
  blocked.unblock();
  ReportScanner scanner;
  copyErrorStream(stderrRead.get(), scanner);

  // Wait without reaping, stop forwarding, then reap: a signal is never passed on to a
  // process id that the child no longer holds.
  siginfo_t info{};
  int waitErr = 0;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      waitErr = errno;
      break;
    }
  }
  signalrelay::StopForwarding();
  if (waitErr != 0) ::kill(pid, SIGKILL);
  int waitStatus = 0;
  reap(pid, &waitStatus);
  if (waitErr != 0) {
    signalrelay::Restore();
    return failed(1, "crashwrap: waiting for the child failed: " + errnoText(waitErr));
  }

  const int status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
  std::string report;
  if (scanner.HasReport()) {
    report = SymbolizeWithin(scanner.Report(), path, kSymbolizeLimit);
    writeAll(STDERR_FILENO, report);
  }
  signalrelay::Restore();
  if (status != 0 && scanner.HasReport()) crashHandler(report);
  return Result{status, std::nullopt};
}

}  // namespace

bool IsChild() {
  const char* marker = std::getenv(kChildMarkerName);
  return marker != nullptr && std::strcmp(marker, kChildMarkerValue) == 0;
}

Result Run(const CrashHandler& crashHandler) {
  if (IsChild()) {
    ::unsetenv(kChildMarkerName);
    InstallCrashReporter();
    return Result{-1, std::nullopt};
  }
  return runParent(crashHandler);
}

}  // namespace crashwrap
