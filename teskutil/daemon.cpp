#include "teskutil/daemon.h"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "sysio/decimal.h"
#include "sysio/io.h"
#include "sysio/text.h"
#include "teskconf/teskconf.h"
#include "teskutil/instanceguard.h"
#include "teskutil/programtrust.h"
#include "teskutil/startchannel.h"

extern char** environ;

namespace tesk {
namespace {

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
  return CheckInstance(environ).running;
}

std::pair<pid_t, ErrorValue> LaunchCheckProgram(const std::string& path) {
  // Opened here, before the start, so that a missing null device is reported
  // as what it is rather than as a program that cannot be found.
  const sysio::Result<sysio::Opened> null = sysio::OpenAndStat("/dev/null", O_RDWR | O_NOCTTY);
  if (!null) return {-1, MakeError(NullDeviceErrorText(path, null.error().Text()))};
  if (!S_ISCHR(null->status.st_mode))
    return {-1, MakeError(NullDeviceErrorText(path, "not a character device"))};

  // The program runs with this process's rights, as root under the service
  // manager: only a file that nobody but root and this user can change or
  // move is started, and it is started by the link-free path that the walk
  // has shown to be theirs alone. (Starting it from the walk's descriptor
  // would be tighter still, but a "#!" script needs a name its interpreter
  // can open.)
  std::vector<char*> env = NonEmptyEntries(environ);
  const sysio::Result<std::string> program = JudgeProgram(path, env.data());
  if (!program)
    return {-1, MakeError(fmt::format("fork/exec {}: {}", path, program.error().Text()))};

  const SpawnActions actions(null->fd.get());
  const SpawnAttributes attributes;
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
      ::posix_spawn(&pid, program->c_str(), actions.get(), attributes.get(), argv, env.data());
  ::umask(callerMask);
  if (rc != 0) return {-1, MakePathError("fork/exec", path, rc)};
  return {pid, nullptr};
}

std::pair<pid_t, ErrorValue> DeamonizeProcessCheck(StartOutcome& outcome,
                                                   std::chrono::milliseconds outcomeWait) {
  start_internal::Channel channel;
  if (const int err = channel.Open(); err != 0)
    return {-1, MakeError(fmt::format("fail to call socketpair - {}", err))};

  const pid_t child = ::fork();
  if (child < 0) return {-1, MakeError(fmt::format("fail to call fork - {}", errno))};
  // The operator's process ends here, with no clean-up, once the detached
  // process has reported its outcome.
  if (child > 0) ::_exit(channel.AwaitOutcome(child, outcomeWait));
  outcome = channel.TakeReporting();

  if (::setsid() < 0) return {0, MakeError("Fail to call setsid")};
  ::signal(SIGHUP, SIG_IGN);
  // The file-creation mask 0 applies to the check program only: the launch
  // clears it for the start and restores it right after.

  const std::string path = fmt::format("{}/bin/{}", gTeskConfig->GetHomeDir(), "orvaneCheck");
  return LaunchCheckProgram(path);
}

std::pair<pid_t, ErrorValue> DeamonizeProcessCheck(std::chrono::milliseconds outcomeWait) {
  StartOutcome outcome;
  auto launch = DeamonizeProcessCheck(outcome, outcomeWait);
  outcome.Report(launch);
  return launch;
}

}  // namespace tesk
