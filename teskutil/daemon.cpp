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
#include "teskutil/servicemanager.h"
#include "teskutil/startchannel.h"

extern char** environ;

namespace tesk {
namespace {

std::string NullDeviceErrorText(const std::string& path, std::string_view reason) {
  return fmt::format("fork/exec {}: cannot open /dev/null for the standard descriptors: {}", path,
                     reason);
}

// What the program gets as descriptors: 0 on the null device `null`
// (close-on-exec itself), 1 and 2 on `output` (the null device, or the
// journal stream that is this process's standard error), nothing else. It
// starts without a terminal, and a file it opens can never land on a standard
// descriptor.
class SpawnActions {
 public:
  SpawnActions(int null, int output) {
    posix_spawn_file_actions_init(&actions_);
    // 0 first: `null` is 1 or 2 itself when the loader started without them.
    // Each dup2 clears close-on-exec on its target.
    posix_spawn_file_actions_adddup2(&actions_, null, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions_, output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions_, output, STDERR_FILENO);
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

namespace {

// What a launch needs, judged before anything starts.
struct Launch {
  sysio::Opened null;   // the null device, close-on-exec
  std::string program;  // the link-free path to start the program by
  std::vector<char*> env;
};

// Judges what the start of `path` takes: the null device for the standard
// descriptors, the program and what it runs with, and whether this process
// may execute it. Fills `launch`, or returns the launch error.
ErrorValue PrepareLaunch(const std::string& path, Launch& launch) {
  // Opened here, before the start, so that a missing null device is reported
  // as what it is rather than as a program that cannot be found.
  sysio::Result<sysio::Opened> null = sysio::OpenAndStat("/dev/null", O_RDWR | O_NOCTTY);
  if (!null) return MakeError(NullDeviceErrorText(path, null.error().Text()));
  if (!S_ISCHR(null->status.st_mode))
    return MakeError(NullDeviceErrorText(path, "not a character device"));
  launch.null = std::move(*null);

  // The program runs with this process's rights, as root under the service
  // manager: only a file that nobody but root and this user can change or
  // move is started, and it is started by the link-free path that the walk
  // has shown to be theirs alone. (Starting it from the walk's descriptor
  // would be tighter still, but a "#!" script needs a name its interpreter
  // can open.)
  launch.env = NonEmptyEntries(environ);
  sysio::Result<std::string> program = JudgeProgram(path, launch.env.data());
  if (!program) return MakeError(fmt::format("fork/exec {}: {}", path, program.error().Text()));
  launch.program = std::move(*program);

  // What exec(2) would refuse on the file itself, in its words: something
  // other than a regular file, or a file this process may not execute (no
  // execute bit for it, or a volume mounted noexec).
  struct stat status {};
  if (::stat(launch.program.c_str(), &status) != 0) return MakePathError("fork/exec", path, errno);
  if (!S_ISREG(status.st_mode)) return MakePathError("fork/exec", path, EACCES);
  if (::faccessat(AT_FDCWD, launch.program.c_str(), X_OK, AT_EACCESS) != 0)
    return MakePathError("fork/exec", path, errno);
  return nullptr;
}

}  // namespace

ErrorValue JudgeLaunch(const std::string& path) {
  Launch launch;
  return PrepareLaunch(path, launch);
}

std::pair<pid_t, ErrorValue> LaunchCheckProgram(const std::string& path) {
  Launch launch;
  if (ErrorValue refused = PrepareLaunch(path, launch)) return {-1, std::move(refused)};

  // Under a service manager the program's output and error go where the
  // loader's error goes, the journal, so that what it (or a crash watcher
  // under it) prints is kept; elsewhere nobody reads them.
  const int output = ErrorStreamIsJournal() ? STDERR_FILENO : launch.null.fd.get();
  const SpawnActions actions(launch.null.fd.get(), output);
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
  const int rc = ::posix_spawn(&pid, launch.program.c_str(), actions.get(), attributes.get(), argv,
                               launch.env.data());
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
