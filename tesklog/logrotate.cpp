// Size-based rotation of the day's log files.
//
// With base name B (teskov.log-YYYYMMDD), the day's files are every entry of
// the log directory that is not a directory and whose name contains B. A
// rotation renames them, newest last:
//
//   B.(k-1) -> B.k, ..., B.01 -> B.02, B -> B.01
//
// so B.01 is always the most recently rotated file and B is free for a fresh
// file. The per-day budget (rotateNum) caps the day at B and B.01..B.(R-1).
// One routine, RotateDaysFile below, decides and performs every rotation,
// budget test included, for creation and for records alike.
//
// Several processes write the same day's file (the loader's detached process,
// the service's own processes, programs built against an earlier release). A
// rotation is therefore serialised across processes by an exclusive flock on
// the log directory itself: every process that can list the directory can
// lock it, no extra file appears in it, and the kernel releases the lock when
// its holder dies, SIGKILL included. The lock covers the second look at the
// size (another process may just have rotated), the count, the shift and the
// opening of the fresh file.
//
// Any account that can read the directory can take that lock too, and hold
// it. So the lock is tried once and never waited for: while it is busy a
// record is written without rotating, and a later record tries again; once it
// has stayed busy far longer than any rotation takes, the rotation goes ahead
// without it (tesklog.h says what that costs). No rename replaces an existing
// file, locked or not.
//
// The record path with no rotation due takes no lock: one stat of the day's
// name, which also tells whether another process has rotated the file this
// one holds (device and inode differ), and one write. When the day's name is
// missing, the file this process holds tells why: a rotation moved it on (it
// still has a name; the rotation is under way, or its process was killed),
// and the fresh file is opened at once, created if the rotation has not yet
// done so; or it was removed (no name left), and the record becomes the
// status record. Neither needs the lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "sysio/dir.h"
#include "tesklog/tesklog.h"

namespace tesk {
namespace {

struct DirEntry {
  std::string name;
  bool isDir;
};

// Every entry of the open directory `dir` except "." and "..", sorted by name
// in byte order, with each entry's own directory flag (links are not
// followed). Empty when the directory cannot be read. The caller keeps `dir`
// open for any renames that follow, so the listing and the renames address the
// one directory that was opened, whatever its path names meanwhile.
std::vector<DirEntry> ListSorted(const sysio::DirHandle& dir) {
  std::vector<DirEntry> entries;
  if (!dir) return entries;
  ::rewinddir(dir.get());
  while (const dirent* entry = dir.Next()) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISDIR(st.st_mode);
    }
    entries.push_back({name, isDir});
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

bool IsTodayFile(const DirEntry& entry, const std::string& base) {
  return !entry.isDir && entry.name.find(base) != std::string::npos;
}

// The number of today's files in `entries`; 100 or more is beyond what
// two-digit numbers can order and counts as none, which stops rotation for good.
std::int64_t CountTodayFiles(const std::vector<DirEntry>& entries, const std::string& base) {
  const auto count = std::count_if(entries.begin(), entries.end(),
                                   [&](const DirEntry& e) { return IsTodayFile(e, base); });
  return count > MAX_LOG_ROTATE_NUM ? 0 : count;
}

// Renames `from` to `to` inside the directory `dirFd` unless `to` exists. A
// file system without RENAME_NOREPLACE gets a plain rename after a look at
// `to`: the look and the rename are not atomic there.
void RenameNoReplace(int dirFd, const char* from, const char* to) {
  if (::renameat2(dirFd, from, dirFd, to, RENAME_NOREPLACE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS) return;
  struct stat existing {};
  if (::fstatat(dirFd, to, &existing, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return;
  (void)::renameat(dirFd, from, dirFd, to);
}

// Shifts today's files among `entries` (the sorted listing of `dirFd`) as the
// top of this file shows, numbering from `filenum` down.
void ShiftTodayFiles(int dirFd, const std::vector<DirEntry>& entries, const std::string& base,
                     std::int64_t filenum) {
  std::int64_t number = filenum;
  // Backwards through the sorted listing, so a file moves on before another
  // takes its number. Names are resolved inside the listed directory only: an
  // entry's name has no slash, and a link among the entries is renamed as the
  // link itself, never followed.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!IsTodayFile(*it, base)) continue;
    const std::string to = fmt::format("{}.{:02}", base, number);
    // A failed rename still uses up its number.
    RenameNoReplace(dirFd, it->name.c_str(), to.c_str());
    if (--number < 0) break;
  }
}

// The date of a file named "teskov.log-YYYYMMDD" or "teskov.log-YYYYMMDD.<suffix>",
// as a local midnight; nothing for any other name.
std::optional<std::time_t> LogFileDate(const std::string& name) {
  static constexpr std::string_view kPrefix = "teskov.log-";
  if (name.size() < kPrefix.size() + 8 || name.compare(0, kPrefix.size(), kPrefix) != 0)
    return std::nullopt;
  const std::string digits = name.substr(kPrefix.size(), 8);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  if (name.size() > kPrefix.size() + 8 && name[kPrefix.size() + 8] != '.') return std::nullopt;
  std::tm day{};
  day.tm_year = std::stoi(digits.substr(0, 4)) - 1900;
  day.tm_mon = std::stoi(digits.substr(4, 2)) - 1;
  day.tm_mday = std::stoi(digits.substr(6, 2));
  day.tm_isdst = -1;
  return std::mktime(&day);
}

// When another holder has kept the rotation lock busy this long, across this
// many tries in a row, the rotation goes ahead without it. A rotation takes a
// directory listing and a few renames: milliseconds.
constexpr std::int64_t kLockBusyBoundNs = 2'000'000'000;
constexpr int kLockBusyBoundTries = 32;
// After a try that found the lock busy, records go on into the file held for
// this long before the next try: a try opens the directory, which would
// otherwise double what each record costs while someone holds the lock.
constexpr std::int64_t kLockRetryPauseNs = 10'000'000;
// How long a rotation whose renames failed waits before it is tried again.
constexpr std::int64_t kShiftRetryPauseNs = 1'000'000'000;

}  // namespace

std::int64_t TeskLog::MonotonicNs() const {
  timespec now{};
  clock_(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void TeskLog::AnotherRotated() {
  // The lock was free at some point, or its holder was one of the
  // installation's processes at work: the busy streak ends.
  lockBusyTries_ = 0;
  lockRetryAtNs_ = 0;
}

bool TeskLog::MayRotate(int dirFd, std::int64_t nowNs) {
  if (::flock(dirFd, LOCK_EX | LOCK_NB) == 0) {
    lockBusyTries_ = 0;
    return true;
  }
  // A file system without locks rotates unserialised, as a single process.
  if (errno != EWOULDBLOCK && errno != EINTR) return true;
  if (lockBusyTries_++ == 0) lockBusySinceNs_ = nowNs;
  if (lockBusyTries_ > kLockBusyBoundTries && nowNs - lockBusySinceNs_ >= kLockBusyBoundNs)
    return true;
  lockRetryAtNs_ = nowNs + kLockRetryPauseNs;
  return false;
}

TeskLog::Rotation TeskLog::RotateDaysFile(ErrorValue& cause) {
  const std::int64_t nowNs = MonotonicNs();
  if (nowNs < shiftRetryAtNs_) return Rotation::kShiftFailed;  // the last one failed just now
  if (nowNs < lockRetryAtNs_) return Rotation::kLockBusy;      // it was busy just now
  // The listing and every rename address this one directory, whatever its
  // path names meanwhile; closing it releases the lock.
  sysio::DirHandle dir(logDir_.c_str());
  if (!dir) return Rotation::kBudgetUsedUp;  // a listing that fails counts no file
  const int dirFd = ::dirfd(dir.get());
  if (!MayRotate(dirFd, nowNs)) return Rotation::kLockBusy;

  // Look again: another process may have rotated since this one looked.
  struct stat due {};
  if (::fstatat(dirFd, logBase_.c_str(), &due, AT_SYMLINK_NOFOLLOW) != 0 || !AtThreshold(due))
    return Rotation::kNotDue;
  const std::vector<DirEntry> entries = ListSorted(dir);
  const std::int64_t count = CountTodayFiles(entries, logBase_);
  if (count < 1 || count >= rotateNum) return Rotation::kBudgetUsedUp;
  ShiftTodayFiles(dirFd, entries, logBase_, count);

  struct stat after {};
  if (::fstatat(dirFd, logBase_.c_str(), &after, AT_SYMLINK_NOFOLLOW) == 0 &&
      after.st_dev == due.st_dev && after.st_ino == due.st_ino) {
    shiftRetryAtNs_ = nowNs + kShiftRetryPauseNs;
    return Rotation::kShiftFailed;
  }
  sysio::internal::UniqueFd rotated = std::move(LogFile);
  cause = OpenLogFile();
  dir = sysio::DirHandle();  // the lock goes; flushing the rotated file needs none
  if (rotated) (void)::fsync(rotated.get());
  return Rotation::kShifted;
}

bool TeskLog::FollowDaysFile(ErrorValue& report) {
  ErrorValue cause = OpenLogFile();
  if (!cause) {
    followFailed_ = false;
    AnotherRotated();
    return true;
  }
  // The file held stays: records go on into it rather than nowhere.
  if (!followFailed_) report = std::move(cause);
  followFailed_ = true;
  return false;
}

TeskLog::FileStep TeskLog::PrepareLogFile(ErrorValue& cause) {
  // What a record does after a follow of the day's name that failed: write
  // into the file held, after the report when this failure is new.
  const auto heldOn = [&] { return cause ? FileStep::kWriteAndReport : FileStep::kWrite; };
  // Without a file held, everything below resolves the directory by its
  // name: walk it first. Refused, there is nowhere safe to write; creation
  // has said why.
  if (!LogFile && WalkLogDirectory()) return FileStep::kDrop;
  struct stat st {};
  if (::stat(logFileName_.c_str(), &st) != 0) {
    // The file this process holds still has a name: a rotation moved it on
    // and has not opened the fresh file yet, or never will (its process was
    // killed); or the directory was renamed. Open the fresh one now, as that
    // rotation does.
    struct stat own {};
    const bool renamedAway = LogFile && ::fstat(LogFile.get(), &own) == 0 && own.st_nlink > 0;
    if (!renamedAway) return FileStep::kStatusRecord;  // removed
    return FollowDaysFile(cause) ? FileStep::kWrite : heldOn();
  }
  if (LogFile && !Holds(st)) {
    // Another process has rotated the day's name to a fresh file: follow it.
    if (!FollowDaysFile(cause)) return heldOn();
    if (::fstat(LogFile.get(), &st) != 0) return FileStep::kWrite;
  }
  if (!AtThreshold(st)) return FileStep::kWrite;

  switch (RotateDaysFile(cause)) {
    case Rotation::kNotDue:
      // Another process rotated first: write into its fresh file.
      if (::stat(logFileName_.c_str(), &st) == 0 && !Holds(st) && !FollowDaysFile(cause))
        return heldOn();
      return FileStep::kWrite;
    case Rotation::kLockBusy:
    case Rotation::kShiftFailed:
      return FileStep::kWrite;  // into the file held; a later record tries again
    case Rotation::kBudgetUsedUp:
      return FileStep::kDrop;
    case Rotation::kShifted:
      return cause ? FileStep::kReopenFailed : FileStep::kWrite;
  }
  return FileStep::kWrite;
}

bool TeskLog::checkLogRotate() const {
  return isRotate;
}

std::int64_t TeskLog::getTodayLogFileNum() const {
  sysio::internal::MutexLock lock(M);
  return CountTodayFiles(ListSorted(sysio::DirHandle(logDir_.c_str())), logBase_);
}

void TeskLog::shiftLogFiles(std::int64_t filenum) {
  sysio::internal::MutexLock lock(M);
  const sysio::DirHandle dir(logDir_.c_str());
  if (dir) ShiftTodayFiles(::dirfd(dir.get()), ListSorted(dir), logBase_, filenum);
}

void TeskLog::DelLog() {
  if (DelDay < 1) return;
  std::tm today{};
  const std::time_t now = std::time(nullptr);
  localtime_r(&now, &today);
  today.tm_hour = today.tm_min = today.tm_sec = 0;
  today.tm_mday -= static_cast<int>(std::min<std::int64_t>(DelDay, 1000000));
  today.tm_isdst = -1;
  const std::time_t oldestKept = std::mktime(&today);  // local midnight DelDay days ago

  const sysio::DirHandle dir(logDir_.c_str());
  for (const DirEntry& entry : ListSorted(dir)) {
    if (entry.isDir) continue;
    const std::optional<std::time_t> date = LogFileDate(entry.name);
    if (date && *date <= oldestKept) (void)::unlinkat(::dirfd(dir.get()), entry.name.c_str(), 0);
  }
}

}  // namespace tesk
