#include "teskutil/daemon.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "teskconf/teskconf.h"
#include "sysio/unique_fd.h"

extern char** environ;

namespace tesk {
namespace {

constexpr std::size_t kPidTextMax = 12;

bool IsPidText(std::string_view text) {
  return !text.empty() && text.size() <= kPidTextMax &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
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
    sysio::UniqueFd file(::open(pidFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return false;
    do {
      length = ::read(file.get(), pid, sizeof pid);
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
  // The program starts without a terminal; its standard descriptors are open
  // on /dev/null so that a file it opens can never land on 0, 1 or 2.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  char emptyName[] = "";
  char* const argv[] = {emptyName, nullptr};
  pid_t pid = -1;
  // posix_spawn returns only once the program runs or has failed to start, so
  // a missing or non-executable program is reported here, not lost.
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {-1, MakePathError("fork/exec", path, rc)};
  return {pid, nullptr};
}

std::pair<pid_t, ErrorValue> DeamonizeProcessCheck() {
  const pid_t child = ::fork();
  if (child < 0) return {-1, MakeError(fmt::format("fail to call fork - {}", errno))};
  if (child > 0) ::_exit(0);  // the operator's process ends here, with no clean-up

  if (::setsid() < 0) return {0, MakeError("Fail to call setsid")};
  ::signal(SIGHUP, SIG_IGN);
  ::umask(0);

  const std::string path = fmt::format("{}/bin/{}", gTeskConfig->GetHomeDir(), "orvaneCheck");
  return LaunchCheckProgram(path);
}

}  // namespace tesk
