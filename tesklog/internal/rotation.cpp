#include "tesklog/internal/rotation.h"

#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <utility>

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

bool IsDaysFile(const DirEntry& entry, const std::string& base) {
  return !entry.isDir && entry.name.find(base) != std::string::npos;
}

}  // namespace

std::int64_t CountDaysFiles(const std::vector<DirEntry>& entries, const std::string& base) {
  const auto count = std::count_if(entries.begin(), entries.end(),
                                   [&](const DirEntry& e) { return IsDaysFile(e, base); });
  return count > kMostFilesADay ? 0 : count;
}

void ShiftDaysFiles(const LogDirectory& directory, const std::vector<DirEntry>& entries,
                    const std::string& base, std::int64_t filenum) {
  std::int64_t number = filenum;
  // Backwards through the sorted listing, so a file moves on before another
  // takes its number. Names are resolved inside the held directory only: an
  // entry's name has no slash, and a link among the entries is renamed as the
  // link itself, never followed.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!IsDaysFile(*it, base)) continue;
    // A failed rename still uses up its number.
    (void)directory.RenameNoReplace(it->name, fmt::format("{}.{:02}", base, number));
    if (--number < 0) break;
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
  if (nowNs < shiftRetryAtNs_) return Rotated::kLater;  // the last shift failed just now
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
  const std::int64_t count = entries ? CountDaysFiles(*entries, file.Base()) : 0;
  if (count < 1 || count >= budget_) return Rotated::kBudgetUsedUp;
  ShiftDaysFiles(directory, *entries, file.Base(), count);

  const sysio::Result<struct stat> after = directory.Status(file.Base());
  if (after && after->st_dev == due->st_dev && after->st_ino == due->st_ino) {
    shiftRetryAtNs_ = nowNs + kShiftRetryPauseNs;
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
