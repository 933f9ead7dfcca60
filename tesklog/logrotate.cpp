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
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

}  // namespace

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
