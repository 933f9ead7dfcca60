#include "crashwrap/crashwrap.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crashwrap/crashreporter.h"
#include "crashwrap/rawsyscall.h"
#include "crashwrap/reportscanner.h"
#include "crashwrap/signalrelay.h"
#include "crashwrap/symbolizer.h"
#include "sysio/internal/unique_fd.h"
#include "sysio/io.h"
#include "sysio/result.h"
#include "sysio/text.h"

extern char** environ;

namespace crashwrap {
namespace {

// Descriptors that the wrapper keeps are moved to this number or above, so that they
// never take the places 0 to 5 that the child's descriptors are arranged into.
constexpr int kFirstPrivateFd = 10;

using sysio::internal::UniqueFd;

// Why no descriptor number from kFirstPrivateFd up could be had: the limit of open
// files does not reach it. The system says only "invalid argument" then, which would
// hide the limit from the operator.
sysio::Error PrivateFdsBeyondTheLimit() {
  rlimit limit{};
  const std::string shown = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? std::to_string(limit.rlim_cur)
                                                                    : std::string("unknown");
  return sysio::Error{EMFILE, "the limit of open files (RLIMIT_NOFILE) is " + shown +
                                  "; the wrapper keeps its descriptors at " +
                                  std::to_string(kFirstPrivateFd) + " and above"};
}

// `fd` again at kFirstPrivateFd or above, close-on-exec; `fd` itself is closed.
sysio::Result<UniqueFd> ToPrivateFd(UniqueFd fd) {
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, kFirstPrivateFd));
  if (moved) return moved;
  // F_DUPFD fails with EINVAL, not EMFILE, when the number asked for is not below
  // the limit of open files.
  if (errno == EINVAL) return PrivateFdsBeyondTheLimit();
  return sysio::SystemError(errno);
}

// A close-on-exec pipe whose ends lie at kFirstPrivateFd or above.
struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

sysio::Result<Pipe> MakePipe() {
  sysio::Result<sysio::FdPair> low = sysio::MakePipe();
  if (!low) return low.error();
  sysio::Result<UniqueFd> readEnd = ToPrivateFd(std::move(low->first));
  if (!readEnd) return readEnd.error();
  sysio::Result<UniqueFd> writeEnd = ToPrivateFd(std::move(low->second));
  if (!writeEnd) return writeEnd.error();
  return Pipe{std::move(readEnd).value(), std::move(writeEnd).value()};
}

// The error stream may be gone; the text is dropped then.
void ToStderr(std::string_view text) {
  (void)sysio::WriteAll(STDERR_FILENO, text);
}

// The running program's own image: a descriptor of the file that this process executes
// (which stays valid when the file is replaced or removed, as an upgrade does), and the
// path that the system reports for it.
struct OwnExecutable {
  UniqueFd image;
  std::string path;
};

// The target of /proc/self/exe.
sysio::Result<std::string> OwnExecutablePath() {
  std::string path(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return sysio::SystemError(errno);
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
sysio::Result<OwnExecutable> OpenOwnExecutable() {
  UniqueFd opened(::open("/proc/self/exe", O_PATH | O_CLOEXEC));
  if (!opened) return sysio::SystemError(errno);
  sysio::Result<UniqueFd> image = ToPrivateFd(std::move(opened));
  if (!image) return image.error();
  sysio::Result<std::string> path = OwnExecutablePath();
  if (!path) return path.error();
  OwnExecutable own{std::move(image).value(), std::move(path).value()};
  constexpr std::string_view kDeleted = " (deleted)";
  struct stat status {};
  if (own.path.ends_with(kDeleted) && ::fstat(own.image.get(), &status) == 0 &&
      status.st_nlink == 0) {
    own.path.resize(own.path.size() - kDeleted.size());
  }
  return own;
}

// The process's arguments after its program name, as the system recorded them.
sysio::Result<std::vector<std::string>> OwnArguments() {
  const UniqueFd file(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
  if (!file) return sysio::SystemError(errno);
  std::string cmdline;
  if (sysio::Result<void> read = sysio::ReadAll(file.get(), cmdline); !read) return read.error();
  std::vector<std::string> args;
  std::size_t start = 0;
  bool first = true;
  while (start < cmdline.size()) {
    std::size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    if (!first) args.emplace_back(cmdline, start, end - start);
    first = false;
    start = end + 1;
  }
  return args;
}

// The parent's environment with the marker added; an inherited marker entry of another
// value is left out. The entries are the parent's own, not copies; the vector ends with
// the null pointer that exec expects.
std::vector<char*> ChildEnvironment(std::string& marker) {
  marker = std::string(kChildMarkerName) + "=" + kChildMarkerValue;
  const std::string_view prefix(marker.data(), std::strlen(kChildMarkerName) + 1);
  std::vector<char*> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with(prefix)) env.push_back(*entry);
  }
  env.push_back(marker.data());
  env.push_back(nullptr);
  return env;
}

std::vector<char*> PointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// What the child needs between its start and exec, all prepared by the parent.
struct ChildStart {
  int image = -1;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stderrWrite = -1;
  sigset_t mask{};  // the mask that the program is executed with
  int execErr = 0;  // set by the child when it could not execute the program
};

// The child's stack until exec. The parent is suspended meanwhile and starts one child
// at a time.
alignas(16) char gChildStack[64 * 1024];

// The child until exec. It shares the parent's memory (the parent waits, suspended, until
// the child has executed the program or ended), which spares copying the parent's address
// space for a process that replaces it at once; so it makes raw system calls only
// (rawsyscall.h) and reports a failure through `execErr`.
TESK_CHILD_BEFORE_EXEC int StartChild(void* arg) {
  auto* start = static_cast<ChildStart*>(arg);
  signalrelay::RestoreIgnoredInChild();
  // The parent's 0, 1 and 2 become 3, 4 and 5 as well; a closed one leaves its place closed.
  for (int fd = 0; fd <= 2; ++fd) {
    if (raw::Dup3(fd, fd + 3) < 0) raw::Close(fd + 3);
  }
  if (raw::Dup3(start->stderrWrite, STDERR_FILENO) < 0) {
    start->execErr = errno;
  } else {
    raw::SetMask(start->mask);
    raw::ExecFd(start->image, start->argv, start->envp);
    start->execErr = errno;
  }
  raw::ExitGroup(127);
}

// Starts the child: a process that shares this one's memory until it executes the
// program. Returns the child's process id with start.execErr set when exec failed (the
// child has then ended), or -1 with errno set when no process could be made.
pid_t SpawnChild(ChildStart& start) {
  return ::clone(StartChild, gChildStack + sizeof gChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                 &start);
}

void Feed(ReportScanner& scanner, const char* bytes, std::size_t n) {
  ToStderr(scanner.Feed(std::string_view(bytes, n)));
}

// Copies the child's error stream to the parent's, holding back a crash report, until the
// child has ended (found without reaping it). The end of the child ends the wait, not the
// end of the stream: a descendant of the child may hold the stream open for as long as
// it likes. SIGCHLD is blocked on the calling thread except inside ppoll (`waitMask`), so
// the child's end always interrupts the wait. Fails only when a wait fails; `streamOpen`
// tells whether the stream may still hold bytes. `buffer` takes each read.
sysio::Result<void> CopyUntilChildEnds(pid_t pid, int fd, const sigset_t& waitMask,
                                       ReportScanner& scanner, std::span<char> buffer,
                                       bool& streamOpen) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return sysio::SystemError(errno);
    }
    if (info.si_pid == pid) return {};
    pollfd stream{fd, POLLIN, 0};
    const int ready =
        ::ppoll(streamOpen ? &stream : nullptr, streamOpen ? 1 : 0, nullptr, &waitMask);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return sysio::SystemError(errno);
    }
    if (ready == 0 || stream.revents == 0) continue;
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      Feed(scanner, buffer.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      streamOpen = false;
    }
  }
}

// Takes what the stream holds at this moment, without waiting: once the child has been
// reaped, everything that it wrote is there; what a descendant writes later is not
// waited for.
void DrainWhatIsThere(int fd, ReportScanner& scanner, std::span<char> buffer) {
  int available = 0;
  if (::ioctl(fd, FIONREAD, &available) != 0 || available <= 0) return;
  // Never block, whatever another holder of the stream does meanwhile.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return;
  for (auto left = static_cast<std::size_t>(available); left > 0;) {
    const std::size_t want = std::min(buffer.size(), left);
    const sysio::ReadTotals got = sysio::ReadUpTo(fd, buffer.data(), want);
    Feed(scanner, buffer.data(), got.bytes);
    if (got.bytes < want) return;  // the end, a failure, or nothing more there now
    left -= got.bytes;
  }
}

// Blocks every signal on the calling thread for its lifetime, then restores the mask.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &original_);
  }
  ~AllSignalsBlocked() { Unblock(); }
  // The original mask, SIGCHLD added: SIGCHLD is then taken only where the caller waits
  // with a mask of its own.
  void UnblockAllButChildEvents() {
    sigset_t mask = original_;
    sigaddset(&mask, SIGCHLD);
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  }
  void Unblock() {
    if (blocked_) ::pthread_sigmask(SIG_SETMASK, &original_, nullptr);
    blocked_ = false;
  }
  const sigset_t& Original() const { return original_; }

 private:
  sigset_t original_;
  bool blocked_ = true;
};

// A wrapper failure: its status and the operator's line that says what failed and why.
Result Failed(int status, std::string_view what, const sysio::Error& why) {
  return Result{status, sysio::OperatorLine("crashwrap", what, why.Text())};
}

// Everything that the child is started with. Not to be moved once prepared: argv and envp
// point into args and marker.
// The most that one read of the child's error stream takes.
constexpr std::size_t kCopyBytes = 65536;

struct ChildPlan {
  OwnExecutable own;
  std::vector<std::string> args;
  std::string marker;
  std::vector<char*> argv;
  std::vector<char*> envp;
  UniqueFd stderrRead;
  UniqueFd stderrWrite;
  // What one read of the child's error stream takes: on the heap, since the
  // program may run with a small stack limit, and made before the child
  // starts, so that running out of memory stops the start, not the watch.
  // Left unfilled: each read writes what it returns, and a run whose child
  // writes little never touches most of its pages.
  std::unique_ptr<char[]> copyBuffer;
};

// The first step, before any signal is blocked, once the own executable is open: its
// arguments, the child's environment and the pipe of its error stream. The error's text
// names the step that failed ("pipe: <why>").
sysio::Result<void> PrepareChild(ChildPlan& plan) {
  sysio::Result<std::vector<std::string>> args = OwnArguments();
  if (!args) {
    return sysio::Error{args.error().code, "cannot read the own arguments: " + args.error().Text()};
  }
  plan.args = {plan.own.path};
  for (std::string& arg : args.value()) plan.args.push_back(std::move(arg));
  plan.envp = ChildEnvironment(plan.marker);
  plan.argv = PointersTo(plan.args);
  sysio::Result<Pipe> pipe = MakePipe();
  if (!pipe) return sysio::Error{pipe.error().code, "pipe: " + pipe.error().Text()};
  plan.stderrRead = std::move(pipe->readEnd);
  plan.stderrWrite = std::move(pipe->writeEnd);
  plan.copyBuffer = std::make_unique_for_overwrite<char[]>(kCopyBytes);
  return {};
}

// Starts the child, which executes the program with the signal mask `mask`; the parent
// keeps only the read end of the error pipe. Gives the child's process id; a child that
// could not execute the program has been reaped when the error comes back, whose text
// names the step that failed ("fork: <why>", "<program>: <why>").
sysio::Result<pid_t> StartChildProcess(ChildPlan& plan, const sigset_t& mask) {
  ChildStart start;
  start.image = plan.own.image.get();
  start.argv = plan.argv.data();
  start.envp = plan.envp.data();
  start.stderrWrite = plan.stderrWrite.get();
  start.mask = mask;
  const pid_t pid = SpawnChild(start);
  const int spawnErr = errno;
  plan.stderrWrite.reset();
  if (pid < 0) return sysio::Error{spawnErr, "fork: " + sysio::SystemErrorText(spawnErr)};
  if (start.execErr != 0) {
    (void)sysio::WaitChild(pid);  // the child has ended already: nothing can fail
    return sysio::Error{start.execErr,
                        plan.own.path + ": " + sysio::SystemErrorText(start.execErr)};
  }
  return pid;
}

// While the child runs: signals are passed on to it, its error stream is copied to the
// parent's with a crash report held back in `scanner`, and once it has ended it is reaped
// and what its stream still holds is taken. The copying shares the waiting thread, so
// the relay's handler only ever interrupts this thread. Gives the child's wait status;
// the error of a failed wait comes back once the child has been killed and reaped.
sysio::Result<int> WatchChild(pid_t pid, int stderrRead, std::span<char> buffer,
                              AllSignalsBlocked& blocked, ReportScanner& scanner) {
  signalrelay::Forward(pid);
  blocked.UnblockAllButChildEvents();
  sigset_t waitMask = blocked.Original();
  sigdelset(&waitMask, SIGCHLD);
  bool streamOpen = true;
  const sysio::Result<void> copied =
      CopyUntilChildEnds(pid, stderrRead, waitMask, scanner, buffer, streamOpen);
  blocked.Unblock();

  // The child has ended but is not reaped yet: stop forwarding, then reap, so that a
  // signal is never passed on to a process id that the child no longer holds.
  signalrelay::StopForwarding();
  if (!copied) ::kill(pid, SIGKILL);
  // Ended, not reaped yet: the wait cannot fail.
  const sysio::Result<int> waitStatus = sysio::WaitChild(pid);
  if (streamOpen) DrainWhatIsThere(stderrRead, scanner, buffer);
  ToStderr(scanner.Finish());
  if (!copied) return copied.error();
  return waitStatus;
}

// The last step, once the child is reaped: its crash report, resolved against `path`,
// goes to the error stream, the signal dispositions come back, and the handler learns
// of a crash.
Result Conclude(int waitStatus, const ReportScanner& scanner, const std::string& path,
                const CrashHandler& crashHandler) {
  const int status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
  std::string report;
  if (scanner.HasReport()) {
    report = SymbolizeWithin(scanner.Report(), path, kSymbolizeLimit);
    ToStderr(report);
  }
  signalrelay::Restore();
  if (status != 0 && scanner.HasReport()) crashHandler(report);
  return Result{status, std::nullopt};
}

// The parent: prepare, start the child with every signal held back, watch it to its
// end, conclude. Every failure restores the signal dispositions before it returns.
Result RunParent(const CrashHandler& crashHandler) {
  ChildPlan plan;
  sysio::Result<OwnExecutable> own = OpenOwnExecutable();
  if (!own) return Failed(-1, "cannot determine the own executable file", own.error());
  plan.own = std::move(own).value();
  if (const sysio::Result<void> prepared = PrepareChild(plan); !prepared) {
    return Failed(1, "child cannot be started", prepared.error());
  }

  // Signals stay blocked until the child runs; the relay remembers what arrives meanwhile.
  AllSignalsBlocked blocked;
  signalrelay::Catch();
  const sysio::Result<pid_t> pid = StartChildProcess(plan, blocked.Original());
  if (!pid) {
    signalrelay::Restore();
    return Failed(1, "child cannot be started", pid.error());
  }

  ReportScanner scanner;
  const sysio::Result<int> waitStatus =
      WatchChild(pid.value(), plan.stderrRead.get(),
                 std::span<char>(plan.copyBuffer.get(), kCopyBytes), blocked, scanner);
  if (!waitStatus) {
    signalrelay::Restore();
    return Failed(1, "waiting for the child failed", waitStatus.error());
  }
  return Conclude(waitStatus.value(), scanner, plan.own.path, crashHandler);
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
  return RunParent(crashHandler);
}

}  // namespace crashwrap
