#include "teskutil/instanceguard.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>

#include "sysio/decimal.h"
#include "sysio/internal/unique_fd.h"
#include "sysio/io.h"
#include "sysio/text.h"
#include "sysio/walk.h"
#include "teskutil/daemon.h"

namespace tesk {
namespace {

using sysio::internal::UniqueFd;

constexpr std::size_t kPidTextMax = 12;
// The process's start time is known to a clock tick, and a file's time to
// the coarse clock's tick; both may read up to one tick (10 ms at the
// slowest) early. A process that started within this much after the pid
// file was written still counts as having started before it: a stale pid
// file is taken over far later than that.
constexpr std::int64_t kStartSlackNs = 50'000'000;

std::int64_t Nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// At most `max` bytes of the file `name` in the directory `dir`.
std::optional<std::string> ReadSmallFile(int dir, const char* name, std::size_t max) {
  const UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  std::string text(max, '\0');
  const sysio::ReadTotals got = sysio::ReadUpTo(fd.get(), text.data(), text.size());
  if (got.error != 0) return std::nullopt;
  text.resize(got.bytes);
  return text;
}

// The real uid from a /proc/<pid>/status text ("Uid:\t<real>\t<effective>...").
std::optional<uid_t> RealUid(std::string_view status) {
  const auto at = status.find("\nUid:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = status.substr(at + 5);
  const auto begin = rest.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return std::nullopt;
  rest = rest.substr(begin);
  const auto parsed = sysio::ParseDecimal<uid_t>(rest.substr(0, rest.find_first_of(" \t\n")),
                                                 {.sign = sysio::Sign::kNone});
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The start time, in clock ticks since boot, from a /proc/<pid>/stat text:
// field 22, counted after the name in parentheses, which may hold anything.
std::optional<std::uint64_t> StartTicks(std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // Fields 3 (the state) to 22: 19 separators before the one wanted.
  for (int field = 3; field < 22; ++field) {
    const auto space = rest.find(' ', 1);
    if (space == std::string_view::npos) return std::nullopt;
    rest = rest.substr(space);
  }
  rest.remove_prefix(1);
  const auto parsed = sysio::ParseDecimal<std::uint64_t>(rest.substr(0, rest.find(' ')),
                                                         {.sign = sysio::Sign::kNone});
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The wall-clock time at which a process started `ticks` clock ticks after
// boot, in nanoseconds: now, less the time since it started. Both readings
// come from the boot-time clock, which counts suspended time as the start
// time does.
std::optional<std::int64_t> StartedAtNs(std::uint64_t ticks) {
  const long perSecond = ::sysconf(_SC_CLK_TCK);
  timespec boot{}, wall{};
  if (perSecond <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0 ||
      ::clock_gettime(CLOCK_REALTIME, &wall) != 0)
    return std::nullopt;
  const auto sinceBootNs =
      static_cast<std::int64_t>(ticks / static_cast<std::uint64_t>(perSecond)) * 1'000'000'000 +
      static_cast<std::int64_t>(ticks % static_cast<std::uint64_t>(perSecond)) * 1'000'000'000 /
          perSecond;
  return Nanoseconds(wall) - (Nanoseconds(boot) - sinceBootNs);
}

bool IsProcMounted(const std::string& procRoot) {
  struct statfs fs {};
  return ::statfs(procRoot.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Each way in which the process `dir` (the descriptor of its /proc
// directory) could be the service, given the pid file's status: "" when it
// holds, otherwise why not.
std::string WhyNotByAccount(int dir, const struct stat& pidFile, uid_t self) {
  const std::optional<std::string> status = ReadSmallFile(dir, "status", 4096);
  const std::optional<uid_t> uid = status ? RealUid(*status) : std::nullopt;
  if (!uid) return "its account cannot be read";
  if (*uid == 0 || *uid == self || *uid == pidFile.st_uid) return {};
  return fmt::format(
      "it runs as uid {}, neither root, this program's user nor the pid file's "
      "owner (uid {})",
      *uid, pidFile.st_uid);
}

std::string WhyNotByStart(int dir, const struct stat& pidFile) {
  const std::optional<std::string> stat = ReadSmallFile(dir, "stat", 1024);
  const std::optional<std::uint64_t> ticks = stat ? StartTicks(*stat) : std::nullopt;
  const std::optional<std::int64_t> startedNs = ticks ? StartedAtNs(*ticks) : std::nullopt;
  if (!startedNs) return "its start time cannot be read";
  if (*startedNs <= Nanoseconds(pidFile.st_mtim) + kStartSlackNs) return {};
  return "it started after the pid file was last written";
}

std::string WhyNotByExecutable(int dir, std::string_view exe, uid_t self) {
  // The inode the process runs, whatever its path holds now.
  const UniqueFd file(::openat(dir, "exe", O_PATH | O_CLOEXEC));
  struct stat status {};
  if (!file || ::fstat(file.get(), &status) != 0)
    return fmt::format("its executable cannot be opened: {}", sysio::SystemErrorText(errno));
  std::string why = sysio::WhyChangeableByOthers(status, exe, self);
  if (why.empty()) return {};
  return "its executable " + why;
}

}  // namespace

InstanceVerdict CheckInstance(const InstanceInputs& inputs) {
  InstanceVerdict verdict;
  char pid[kPidTextMax];
  sysio::Result<std::size_t> length = std::size_t{0};
  struct stat pidFile {};
  {
    // Another account may have put a FIFO or a device there: the open never
    // blocks, and only a regular file is read, with one request: what it
    // returns is the pid text.
    const sysio::Result<sysio::Opened> file = sysio::OpenAndStat(inputs.pidFile.c_str(), O_RDONLY);
    if (!file || !S_ISREG(file->status.st_mode)) return verdict;
    pidFile = file->status;
    length = sysio::ReadOnce(file->fd.get(), pid, sizeof pid);
  }
  if (!length || *length == 0) return verdict;  // read error, or an empty file
  const std::string_view pidText(pid, *length);
  // Digits only, so that the text can name nothing under /proc but a process.
  if (!sysio::ParseDecimal<std::int64_t>(pidText, {.sign = sysio::Sign::kNone})) return verdict;
  const std::string named = fmt::format("Orvane pid file {} names pid {}", inputs.pidFile, pidText);

  const std::string procDir = fmt::format("{}/{}", inputs.procRoot, pidText);
  const UniqueFd dir(::open(procDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    const int err = errno;
    if (!IsProcMounted(inputs.procRoot)) {
      verdict.passedOver = fmt::format(
          "{}, which cannot be judged: {} is not the process file system, so the start goes on",
          named, inputs.procRoot);
    } else if (err != ENOENT) {
      verdict.passedOver = fmt::format("{}, which cannot be judged: {}: {}", named, procDir,
                                       sysio::SystemErrorText(err));
    }
    return verdict;  // no such process: the pid file is stale
  }
  char target[PATH_MAX];
  const ssize_t n = ::readlinkat(dir.get(), "exe", target, sizeof target);
  if (n <= 0) {
    verdict.passedOver = fmt::format("{}, whose executable cannot be read: {}", named,
                                     n < 0 ? sysio::SystemErrorText(errno) : "empty");
    return verdict;
  }
  const std::string_view exe(target, static_cast<std::size_t>(n));
  if (exe.find("orvane") == std::string_view::npos) return verdict;  // another program

  // Cheapest first; the first that holds decides.
  const std::string byAccount = WhyNotByAccount(dir.get(), pidFile, inputs.self);
  if (byAccount.empty()) return {.running = true, .passedOver = {}};
  const std::string byStart = WhyNotByStart(dir.get(), pidFile);
  if (byStart.empty()) return {.running = true, .passedOver = {}};
  const std::string byExecutable = WhyNotByExecutable(dir.get(), exe, inputs.self);
  if (byExecutable.empty()) return {.running = true, .passedOver = {}};
  verdict.passedOver =
      fmt::format("{} ({}), which is not taken for the telephony service: {}", named,
                  sysio::Quote(exe), byAccount + "; " + byStart + "; " + byExecutable);
  return verdict;
}

InstanceVerdict CheckInstance(const char* const* envp) {
  const std::optional<std::string> home = FindEnv(envp, "TESKOV_ROOT");
  if (!home) return {};
  return CheckInstance(InstanceInputs{.pidFile = fmt::format("{}/orvane.pid", *home)});
}

}  // namespace tesk
