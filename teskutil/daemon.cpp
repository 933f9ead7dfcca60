#include "teskutil/daemon.h"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "sysio/io.h"
#include "sysio/text.h"
#include "sysio/walk.h"
#include "teskconf/teskconf.h"

extern char** environ;

namespace tesk {
namespace {

constexpr std::size_t kPidTextMax = 12;

bool IsPidText(std::string_view text) {
  return !text.empty() && text.size() <= kPidTextMax &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string NullDeviceErrorText(const std::string& path, std::string_view reason) {
  return fmt::format("fork/exec {}: cannot open /dev/null for the standard descriptors: {}", path,
                     reason);
}

// What the program gets as descriptors: 0, 1 and 2 on the null device `null`
// (close-on-exec itself), nothing else. It starts without a terminal, and a
// file it opens can never land on a standard descriptor.
class SpawnActions {
 public:
  explicit SpawnActions(int null) {
    posix_spawn_file_actions_init(&actions_);
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
      posix_spawn_file_actions_adddup2(&actions_, null, fd);  // clears close-on-exec on fd
  }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Every signal at its default disposition except the hang-up signal, which
// keeps the caller's (ignored), and none blocked: nothing that the loader, or
// whoever started it, ignores or blocks reaches the program, so the interrupt
// that asks it to stop always arrives.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attributes_);
    sigset_t toDefault;
    sigfillset(&toDefault);
    sigdelset(&toDefault, SIGHUP);
    posix_spawnattr_setsigdefault(&attributes_, &toDefault);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// The non-empty entries of `envp`, in order, ended by a null pointer.
std::vector<char*> NonEmptyEntries(char** envp) {
  std::vector<char*> entries;
  for (; envp != nullptr && *envp != nullptr; ++envp)
    if (**envp != '\0') entries.push_back(*envp);
  entries.push_back(nullptr);
  return entries;
}

// The detached process's end of the channel to the waiting parent, until it
// has reported its outcome; empty in every other process.
sysio::internal::UniqueFd gStarterChannel;

// What the waiting parent ends with: the status that the detached process
// reported over `channel`, or 1 when it ended without reporting one or sent
// nothing within `wait`; both are said on standard output, since the log may
// hold nothing about them.
int AwaitStartOutcome(int channel, std::chrono::milliseconds wait) {
  constexpr int kFailed = 1;
  const auto noOutcome = [](std::string_view why) {
    // A closed output loses the line; the exit status still tells the failure.
    (void)sysio::WriteLine(
        STDOUT_FILENO,
        sysio::OperatorLine("loader", "no start outcome from the detached process", why));
    return kFailed;
  };
  const int waited = sysio::AwaitReadable(channel, std::chrono::steady_clock::now() + wait);
  if (waited == ETIMEDOUT)
    return noOutcome(fmt::format("none within {}; the check program may still start", wait));
  if (waited != 0) return noOutcome(sysio::SystemErrorText(waited));
  unsigned char outcome = kFailed;
  const sysio::ReadTotals got = sysio::ReadUpTo(channel, &outcome, 1);
  if (got.bytes == 1) return outcome == 0 ? 0 : kFailed;
  if (got.error != 0) return noOutcome(sysio::SystemErrorText(got.error));
  return noOutcome("it ended without reporting one");
}

}  // namespace

std::optional<std::string> FindEnv(const char* const* envp, std::string_view name) {
  if (envp == nullptr) return std::nullopt;
  for (; *envp != nullptr; ++envp) {
    const std::string_view entry(*envp);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;  // no "=": names nothing
    if (entry.substr(0, eq) == name) return std::string(entry.substr(eq + 1));
  }
  return std::nullopt;
}

bool CheckPID() {
  const auto home = FindEnv(environ, "TESKOV_ROOT");
  if (!home) return false;

  const std::string pidFile = fmt::format("{}/orvane.pid", *home);
  char pid[kPidTextMax];
  ssize_t length;
  {
    // Another account may have put a FIFO or a device there: the open never
    // blocks, and only a regular file is read.
    const sysio::Opened file = sysio::OpenAndStat(pidFile.c_str(), O_RDONLY);
    if (!file.fd || !S_ISREG(file.status.st_mode)) return false;
    do {
      length = ::read(file.fd.get(), pid, sizeof pid);
    } while (length < 0 && errno == EINTR);
  }
  if (length <= 0) return false;  // read error, or an empty file
  const std::string_view pidText(pid, static_cast<std::size_t>(length));
  if (!IsPidText(pidText)) return false;

  const std::string link = fmt::format("/proc/{}/exe", pidText);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  if (n <= 0) return false;
  return std::string_view(target, static_cast<std::size_t>(n)).find("orvane") !=
         std::string_view::npos;
}

std::pair<pid_t, ErrorValue> LaunchCheckProgram(const std::string& path) {
  // Opened here, before the start, so that a missing null device is reported
  // as what it is rather than as a program that cannot be found.
  const sysio::Opened null = sysio::OpenAndStat("/dev/null", O_RDWR | O_NOCTTY);
  if (!null.fd)
    return {-1, MakeError(NullDeviceErrorText(path, sysio::SystemErrorText(null.error)))};
  if (!S_ISCHR(null.status.st_mode))
    return {-1, MakeError(NullDeviceErrorText(path, "not a character device"))};

  // The program runs with this process's rights, as root under the service
  // manager: only a file that nobody but root and this user can change or
  // move is started, and it is started by the link-free path that the walk
  // has shown to be theirs alone. (Starting it from the walk's descriptor
  // would be tighter still, but a "#!" script needs a name its interpreter
  // can open.)
  const sysio::Result<sysio::Walked> program =
      sysio::WalkPath(path, {O_PATH, std::nullopt, /*trusted=*/true});
  if (!program) return {-1, MakeError(fmt::format("fork/exec {}: {}", path, program.error().text))};

  const SpawnActions actions(null.fd.get());
  const SpawnAttributes attributes;
  std::vector<char*> env = NonEmptyEntries(environ);
  char emptyName[] = "";
  char* const argv[] = {emptyName, nullptr};
  pid_t pid = -1;
  // The program starts with file-creation mask 0; the caller's own mask is
  // back in force as soon as the start has completed, so that files the
  // loader creates later (a rotated log) keep the operator's mask.
  const mode_t callerMask = ::umask(0);
  // posix_spawn returns only once the program runs or has failed to start, so
  // a missing or non-executable program is reported here, not lost.
  const int rc =
      ::posix_spawn(&pid, program->path.c_str(), actions.get(), attributes.get(), argv, env.data());
  ::umask(callerMask);
  if (rc != 0) return {-1, MakePathError("fork/exec", path, rc)};
  return {pid, nullptr};
}

std::pair<pid_t, ErrorValue> DeamonizeProcessCheck(std::chrono::milliseconds outcomeWait) {
  // A socket pair rather than a pipe, so that the report goes out with
  // MSG_NOSIGNAL: a parent that has gone can never end the detached process
  // with SIGPIPE, whatever its disposition. Both ends are close-on-exec, so the
  // check program gets neither.
  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
    return {-1, MakeError(fmt::format("fail to call socketpair - {}", errno))};
  sysio::internal::UniqueFd waiting(channel[0]), reporting(channel[1]);

  const pid_t child = ::fork();
  if (child < 0) return {-1, MakeError(fmt::format("fail to call fork - {}", errno))};
  if (child > 0) {
    // The operator's process ends here, with no clean-up, once the detached
    // process has recorded and reported its outcome.
    reporting.reset();
    ::_exit(AwaitStartOutcome(waiting.get(), outcomeWait));
  }
  waiting.reset();
  gStarterChannel = std::move(reporting);

  if (::setsid() < 0) return {0, MakeError("Fail to call setsid")};
  ::signal(SIGHUP, SIG_IGN);
  // The file-creation mask 0 applies to the check program only: the launch
  // clears it for the start and restores it right after.

  const std::string path = fmt::format("{}/bin/{}", gTeskConfig->GetHomeDir(), "orvaneCheck");
  return LaunchCheckProgram(path);
}

void ReportStartOutcome(int status) {
  if (!gStarterChannel) return;
  const unsigned char outcome = status == 0 ? 0 : 1;
  // A parent that gave up waiting has closed its end: the send fails with
  // EPIPE, which is of no consequence here.
  (void)::send(gStarterChannel.get(), &outcome, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  gStarterChannel.reset();
}

}  // namespace tesk
