#include "tesklog/internal/rotation.h"

#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "sysio/decimal.h"

namespace tesk::log_internal {
namespace {

constexpr std::int64_t kOneMB = 1048576;
constexpr std::int64_t kMostFilesADay = 99;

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

// The rotated number that `name` spells for `base` ("B.07" is 7, written as
// "%02d" writes it), or 0 for any other name.
std::int64_t RotatedNumber(std::string_view name, std::string_view base) {
  if (name.size() < base.size() + 3 || !name.starts_with(base) || name[base.size()] != '.')
    return 0;
  const std::string_view digits = name.substr(base.size() + 1);
  if (digits.size() > 2 && digits[0] == '0') return 0;  // not how the shift writes it
  const auto number = sysio::ParseDecimal<std::int64_t>(digits, {.sign = sysio::Sign::kNone});
  return number ? *number : 0;
}

std::string RotatedName(const std::string& base, std::int64_t number) {
  return fmt::format("{}.{:02}", base, number);
}

}  // namespace

DaysFiles SurveyDaysFiles(const LogDirectory& directory, const std::vector<DirEntry>& entries,
                          const std::string& base) {
  DaysFiles days;
  for (const DirEntry& entry : entries) {
    if (entry.name.find(base) == std::string::npos) continue;
    bool own = false;
    if (!entry.isDir) {
      // What is there now, a link as itself: the listing's type is only a hint.
      const sysio::Result<struct stat> status = directory.Status(entry.name);
      if (!status) continue;  // gone since the listing
      own = directory.IsLogsOwnFile(*status);
    }
    if (own) {
      days.own.push_back(entry.name);
    } else if (const std::int64_t number = RotatedNumber(entry.name, base); number > 0) {
      days.held.push_back(number);
    }
  }
  std::sort(days.held.begin(), days.held.end());
  return days;
}

std::int64_t CountDaysFiles(const DaysFiles& days) {
  const auto count = static_cast<std::int64_t>(days.own.size());
  return count > kMostFilesADay ? 0 : count;
}

std::int64_t FreeNumber(const DaysFiles& days, std::int64_t k) {
  if (k <= 0) return k;
  std::int64_t number = k;
  // Every held number at or below the candidate pushes it one further.
  for (const std::int64_t held : days.held) {
    if (held > number) break;
    ++number;
  }
  return number;
}

void ShiftDaysFiles(const LogDirectory& directory, const DaysFiles& days, const std::string& base,
                    std::int64_t filenum) {
  std::int64_t k = filenum;
  // Backwards through the sorted names, so a file moves on before another
  // takes its number. Names are resolved inside the held directory only: an
  // entry's name has no slash, and nothing is followed.
  for (auto it = days.own.rbegin(); it != days.own.rend(); ++it) {
    // A failed rename still uses up its number.
    (void)directory.RenameNoReplace(*it, RotatedName(base, FreeNumber(days, k)));
    if (--k < 0) break;
  }
}

Rotation::Rotation(std::int64_t thresholdMB, std::int64_t budget)
    : thresholdMB_(thresholdMB), budget_(budget) {}

bool Rotation::Due(std::int64_t size) const {
  return size / kOneMB >= thresholdMB_;
}

bool Rotation::PastTwice(std::int64_t size, std::uint64_t lineBytes) const {
  if (thresholdMB_ <= 0) return true;
  constexpr auto kMost = std::numeric_limits<std::uint64_t>::max();
  const auto threshold = static_cast<std::uint64_t>(thresholdMB_);
  if (threshold > kMost / 2 / kOneMB) return false;  // no file reaches twice that
  const std::uint64_t twice = threshold * 2 * kOneMB;
  const std::uint64_t bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
  return bytes > twice || lineBytes > twice - bytes;
}

void Rotation::AnotherRotated() {
  lockBusyTries_ = 0;
  lockRetryAtNs_ = 0;
}

void Rotation::NewDay() {
  AnotherRotated();
  shiftRetryAtNs_ = 0;
  shiftWaiting_ = Rotated::kLater;
}

bool Rotation::MayRotate(int lock, bool pastTwice, std::int64_t nowNs) {
  if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
    lockBusyTries_ = 0;
    return true;
  }
  // A file system without locks rotates unserialised, as a single process.
  if (errno != EWOULDBLOCK && errno != EINTR) return true;
  if (lockBusyTries_++ == 0) lockBusySinceNs_ = nowNs;
  if (pastTwice) return true;
  if (lockBusyTries_ > kLockBusyBoundTries && nowNs - lockBusySinceNs_ >= kLockBusyBoundNs)
    return true;
  lockRetryAtNs_ = nowNs + kLockRetryPauseNs;
  return false;
}

sysio::Result<Rotated> Rotation::Rotate(const LogDirectory& directory, DayFile& file,
                                        std::int64_t fileBytes, std::uint64_t lineBytes,
                                        std::int64_t nowNs) {
  if (nowNs < shiftRetryAtNs_) return shiftWaiting_;  // the last shift failed just now
  const bool pastTwice = PastTwice(fileBytes, lineBytes);
  if (nowNs < lockRetryAtNs_ && !pastTwice) return Rotated::kLater;  // busy just now
  // Closing this descriptor gives the lock back.
  sysio::Result<sysio::internal::UniqueFd> lock = directory.OpenAgain();
  if (!lock) return Rotated::kBudgetUsedUp;  // a directory that cannot be read counts no file
  if (!MayRotate(lock->get(), pastTwice, nowNs)) return Rotated::kLater;

  // Look again: another process may have rotated since this one looked.
  sysio::Result<struct stat> due = directory.Status(file.Base());
  if (!due || !Due(due->st_size)) return Rotated::kByAnother;
  sysio::Result<std::vector<DirEntry>> entries = LogDirectory::List(lock->get());
  if (!entries) return Rotated::kBudgetUsedUp;
  const DaysFiles days = SurveyDaysFiles(directory, *entries, file.Base());
  const std::int64_t count = CountDaysFiles(days);
  if (count < 1 || count >= budget_) return Rotated::kBudgetUsedUp;
  if (FreeNumber(days, count) > kMostFilesADay) {
    // Other entries hold the numbers: nothing moves, and nothing is looked
    // at again for a while.
    shiftRetryAtNs_ = nowNs + kShiftRetryPauseNs;
    shiftWaiting_ = Rotated::kNoNumberFree;
    return Rotated::kNoNumberFree;
  }
  ShiftDaysFiles(directory, days, file.Base(), count);

  const sysio::Result<struct stat> after = directory.Status(file.Base());
  if (after && after->st_dev == due->st_dev && after->st_ino == due->st_ino) {
    shiftRetryAtNs_ = nowNs + kShiftRetryPauseNs;
    shiftWaiting_ = Rotated::kLater;
    return Rotated::kLater;
  }
  sysio::internal::UniqueFd rotated = file.Release();
  sysio::Result<void> opened = file.Open(directory);
  *lock = sysio::internal::UniqueFd();  // the lock goes; flushing the rotated file needs none
  if (rotated) (void)::fsync(rotated.get());
  if (!opened) return opened.error();
  return Rotated::kFresh;
}

}  // namespace tesk::log_internal
