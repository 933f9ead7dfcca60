// Size-based rotation of the day's log files: the rotation steps of TeskLog
// on their own (checkLogRotate, getTodayLogFileNum, shiftLogFiles), and the
// removal of old days' files (DelLog). The renaming itself, and the rotation
// that creation and records make under the directory's lock, are
// log_internal::Rotation (internal/rotation.h), which shows the chain
//
//   B.(k-1) -> B.k, ..., B.01 -> B.02, B -> B.01
//
// for the day's base name B. Everything here works on the directory held.
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "sysio/decimal.h"
#include "tesklog/internal/dayfile.h"
#include "tesklog/internal/logdirectory.h"
#include "tesklog/internal/rotation.h"
#include "tesklog/tesklog.h"

namespace tesk {
namespace {

// The date of a file named "teskov.log-YYYYMMDD" or "teskov.log-YYYYMMDD.<suffix>",
// as a local midnight; nothing for any other name.
std::optional<std::time_t> LogFileDate(const std::string& name) {
  static constexpr std::string_view kPrefix = "teskov.log-";
  if (name.size() < kPrefix.size() + 8 || name.compare(0, kPrefix.size(), kPrefix) != 0)
    return std::nullopt;
  const std::string_view digits = std::string_view(name).substr(kPrefix.size(), 8);
  const auto field = [&](std::size_t at, std::size_t length) {
    return sysio::ParseDecimal<int>(digits.substr(at, length), {.sign = sysio::Sign::kNone});
  };
  const auto year = field(0, 4), month = field(4, 2), mday = field(6, 2);
  if (!year || !month || !mday) return std::nullopt;
  if (name.size() > kPrefix.size() + 8 && name[kPrefix.size() + 8] != '.') return std::nullopt;
  std::tm day{};
  day.tm_year = *year - 1900;
  day.tm_mon = *month - 1;
  day.tm_mday = *mday;
  day.tm_isdst = -1;
  return std::mktime(&day);
}

}  // namespace

bool TeskLog::checkLogRotate() const {
  return isRotate;
}

std::int64_t TeskLog::getTodayLogFileNum() const {
  sysio::internal::MutexLock lock(M);
  if (!directory_) return 0;
  auto entries = directory_->List();
  if (!entries) return 0;
  return log_internal::CountDaysFiles(
      log_internal::SurveyDaysFiles(*directory_, *entries, file_->Base()));
}

void TeskLog::shiftLogFiles(std::int64_t filenum) {
  sysio::internal::MutexLock lock(M);
  if (!directory_) return;
  if (auto entries = directory_->List())
    log_internal::ShiftDaysFiles(
        *directory_, log_internal::SurveyDaysFiles(*directory_, *entries, file_->Base()),
        file_->Base(), filenum);
}

void TeskLog::DelLog() {
  if (DelDay < 1 || !directory_) return;
  std::tm today{};
  const std::time_t now = std::time(nullptr);
  localtime_r(&now, &today);
  today.tm_hour = today.tm_min = today.tm_sec = 0;
  today.tm_mday -= static_cast<int>(std::min<std::int64_t>(DelDay, 1000000));
  today.tm_isdst = -1;
  const std::time_t oldestKept = std::mktime(&today);  // local midnight DelDay days ago

  auto entries = directory_->List();
  if (!entries) return;
  for (const log_internal::DirEntry& entry : *entries) {
    if (entry.isDir) continue;
    const std::optional<std::time_t> date = LogFileDate(entry.name);
    if (date && *date <= oldestKept) (void)directory_->Remove(entry.name);
  }
}

}  // namespace tesk
