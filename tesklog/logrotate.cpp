// Size-based rotation of the day's log files.
//
// With base name B (teskov.log-YYYYMMDD), the day's files are every entry of
// the log directory that is not a directory and whose name contains B. A
// rotation renames them, newest last:
//
//   B.(k-1) -> B.k, ..., B.01 -> B.02, B -> B.01
//
// so B.01 is always the most recently rotated file and B is free for a fresh
// file. The per-day budget (rotateNum) caps the day at B and B.01..B.(R-1);
// the callers check it before shifting (logoutput.cpp, OpenAtCreation).
//
// Several processes write the same day's file (the loader's detached process,
// the service's own processes). A rotation is therefore serialised across
// processes by an exclusive flock on the log directory itself: every process
// that can list the directory can lock it, no extra file appears in it (so
// nothing can be mistaken for a log file by the counting rule, and nothing
// can be planted in place of a lock file), and the kernel releases the lock
// when its holder dies, SIGKILL included. The lock covers the decision (a
// second look at the size after taking it: another process may just have
// rotated), the count, the shift and the opening of the fresh file, so the
// day's name is missing only while some process holds the lock. A writer that
// finds the name missing looks again under the lock before it takes the name
// for removed. The record path with no rotation due takes no lock: one stat of
// the day's name, which also tells whether another process has rotated the
// file this one holds (device and inode differ), and one write.
//
// The wait for the lock is bounded, so that an account that can read the
// directory cannot stall logging for good by holding it: after the bound the
// record is written without a rotation and the next record tries again.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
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

// How long a rotation waits for another process's rotation to finish. A
// rotation takes a directory listing and a few renames: milliseconds.
constexpr std::chrono::seconds kLockWaitBound{5};

}  // namespace

TeskLog::LockedDir TeskLog::lockLogDir() const {
  LockedDir result;
  result.dir = sysio::DirHandle(logDir_.c_str());
  if (!result.dir) return result;
  const int fd = ::dirfd(result.dir.get());
  const auto deadline = std::chrono::steady_clock::now() + kLockWaitBound;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    // A file system without locks rotates unserialised, as a single process.
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      result.locked = false;
      return result;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
  result.locked = true;
  return result;
}

TeskLog::FileStep TeskLog::prepareLogFile(ErrorValue& cause) {
  struct stat st {};
  if (::stat(LogFileName.c_str(), &st) != 0) {
    // Another process may be between renaming the day's file away and
    // opening the fresh one; it does that only under the directory lock.
    const LockedDir settled = lockLogDir();
    if (::stat(LogFileName.c_str(), &st) != 0) {
      struct stat own {};
      const bool renamedAway = LogFile && ::fstat(LogFile.get(), &own) == 0 && own.st_nlink > 0;
      if (!renamedAway) return FileStep::kStatusRecord;  // removed
      // The file this process holds still has a name: a rotation ended (its
      // process was killed) after moving the day's file and before opening
      // the fresh one. Open the fresh one now, as that rotation would have.
      if ((cause = openLogFile())) return FileStep::kReopenFailed;
      return FileStep::kWrite;
    }
  }
  if (LogFile && !holds(st)) {
    // Another process has rotated the day's name to a fresh file: follow it.
    if ((cause = openLogFile())) return FileStep::kReopenFailed;
    if (::fstat(LogFile.get(), &st) != 0) return FileStep::kWrite;
  }
  return atThreshold(st) ? rotateLogFile(cause) : FileStep::kWrite;
}

TeskLog::FileStep TeskLog::rotateLogFile(ErrorValue& cause) {
  const LockedDir rotation = lockLogDir();
  if (rotation.dir && !rotation.locked) return FileStep::kWrite;  // held by another: next time
  // Look again: another process may have rotated while this one waited.
  struct stat st {};
  if (rotation.dir && ::stat(LogFileName.c_str(), &st) == 0 && !atThreshold(st)) {
    if (!holds(st) && (cause = openLogFile())) return FileStep::kReopenFailed;
    return FileStep::kWrite;
  }
  const std::int64_t count = getTodayLogFileNum(rotation.dir);
  if (count < 1 || count >= rotateNum) return FileStep::kDrop;  // the day's budget is used up
  shiftLogFiles(rotation.dir, count);
  if (LogFile) ::fsync(LogFile.get());
  LogFile.reset();
  if ((cause = openLogFile())) return FileStep::kReopenFailed;
  return FileStep::kWrite;
}

bool TeskLog::checkLogRotate() const {
  return isRotate;
}

std::int64_t TeskLog::getTodayLogFileNum() const {
  return getTodayLogFileNum(sysio::DirHandle(logDir_.c_str()));
}

std::int64_t TeskLog::getTodayLogFileNum(const sysio::DirHandle& dir) const {
  const std::vector<DirEntry> entries = ListSorted(dir);
  const auto count = std::count_if(entries.begin(), entries.end(),
                                   [&](const DirEntry& e) { return IsTodayFile(e, logBase_); });
  // 100 or more files is beyond what two-digit numbers can order: count none,
  // which stops rotation for good.
  return count > MAX_LOG_ROTATE_NUM ? 0 : count;
}

void TeskLog::shiftLogFiles(std::int64_t filenum) {
  shiftLogFiles(sysio::DirHandle(logDir_.c_str()), filenum);
}

void TeskLog::shiftLogFiles(const sysio::DirHandle& dir, std::int64_t filenum) {
  const std::vector<DirEntry> entries = ListSorted(dir);
  std::int64_t number = filenum;
  // Backwards through the sorted listing, so a file moves on before another
  // takes its number. Names are resolved inside the listed directory only: an
  // entry's name has no slash, and a link among the entries is renamed as the
  // link itself, never followed.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!IsTodayFile(*it, logBase_)) continue;
    const std::string to = fmt::format("{}.{:02}", logBase_, number);
    // A failed rename still uses up its number.
    (void)::renameat(::dirfd(dir.get()), it->name.c_str(), ::dirfd(dir.get()), to.c_str());
    if (--number < 0) break;
  }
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
