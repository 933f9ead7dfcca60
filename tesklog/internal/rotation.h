// Rotation: when the day's files move on, and the moving.
//
// With base name B (teskov.log-YYYYMMDD), the day's files are the logger's
// own entries of the log directory whose name contains B: regular files with
// one name, owned by root, the effective user or the directory's owner (the
// owners whose day's file the logger writes). A rotation renames them, newest
// last:
//
//   B.(k-1) -> B.k, ..., B.01 -> B.02, B -> B.01
//
// so B.01 is always the most recently rotated file and B is free for a fresh
// file. The per-day budget caps the day at B and B.01..B.(budget-1). No rename
// ever replaces an existing file: it fails instead, and still uses up its
// number, so nothing is lost that way.
//
// Any other entry whose name contains B (another account's file in a shared
// sticky directory, a directory, a link, a FIFO, a file with a second name)
// is not the logger's: it neither counts toward the budget nor is renamed.
// When it holds a rotated name B.NN, the shift steps over that number, so
// the chain above may skip numbers and still sorts newest first. Only when
// no two-digit number is left for the day's files does the rotation wait,
// and the file held takes records up to twice the threshold (the logger's
// ceiling). Each entry is judged by what it is (fstatat without following,
// relative to the held directory) when the rotation lists the directory.
// Between that look and the rename another account can only plant a new
// name, which RENAME_NOREPLACE never replaces; in a sticky directory it can
// neither move nor remove the logger's entries, and in any directory it may
// write without the sticky bit it could move them anyway.
//
//   Rotation rotation(thresholdMB, budget);
//   if (rotation.Due(size)) switch (rotation.Rotate(directory, file, size, lineBytes, nowNs)) ...
//
// When a rotation may go ahead while another holds the lock, and what that
// costs, is the logger's contract (tesklog.h); this type keeps the state
// that it needs. The lock is an exclusive flock on the log directory, taken
// on a fresh open of it: an open file description of this rotation's own,
// so that forked children sharing the logger's descriptors exclude each
// other too. It covers the second look at the size (another process may
// just have rotated), the count, the shift and the opening of the fresh file.
//
// Not synchronised: the logger's lock serialises every use. Internal to the
// logger: not installed.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sysio/result.h"
#include "tesklog/internal/dayfile.h"
#include "tesklog/internal/logdirectory.h"

namespace tesk::log_internal {

// The day's files of a base name as a rotation sees them (see the top of
// this header).
struct DaysFiles {
  std::vector<std::string> own;    // the logger's own, sorted by name in byte order
  std::vector<std::int64_t> held;  // rotated numbers whose name holds another entry, ascending
};

// Judges the entries of `entries` (a sorted listing of `directory`) whose
// name contains `base`. An entry that has gone since the listing is neither.
[[nodiscard]] DaysFiles SurveyDaysFiles(const LogDirectory& directory,
                                        const std::vector<DirEntry>& entries,
                                        const std::string& base);

// The number of the logger's own files of the day; 100 or more is beyond
// what two-digit numbers can order and counts as none, which stops rotation
// for good.
[[nodiscard]] std::int64_t CountDaysFiles(const DaysFiles& days);

// The rotated number that the `k`th of the day's files takes in a shift (1:
// the newest): the `k`th positive number whose name no other entry holds.
// `k` itself for 0 or less.
[[nodiscard]] std::int64_t FreeNumber(const DaysFiles& days, std::int64_t k);

// Renames the logger's own files of `base` in `directory` as the top of this
// header shows, numbering from the `filenum`th free number down. Failed
// renames are passed over.
void ShiftDaysFiles(const LogDirectory& directory, const DaysFiles& days, const std::string& base,
                    std::int64_t filenum);

// What a call of Rotation::Rotate came to.
enum class Rotated {
  kFresh,         // the day's files moved on and a fresh file is held
  kLater,         // nothing moved: the lock is busy, or the last shift failed just now
  kByAnother,     // another process rotated first: its fresh file has the day's name
  kBudgetUsedUp,  // the day's budget of files is used up (or the directory cannot be listed)
  kNoNumberFree,  // nothing moved: other entries hold every two-digit number the shift needs
};

class Rotation {
 public:
  // Rotates a file of `thresholdMB` MB (1048576 bytes) or more, into a day
  // of `budget` files at most, the day's file included.
  Rotation(std::int64_t thresholdMB, std::int64_t budget);

  // Whether a file of `size` bytes has reached the threshold.
  bool Due(std::int64_t size) const;
  // Whether a file of `size` bytes would be past twice the threshold with
  // `lineBytes` more.
  bool PastTwice(std::int64_t size, std::uint64_t lineBytes) const;

  // Rotates the day's files of `file`, whose name was found at the threshold
  // with `fileBytes`, before a line of `lineBytes` goes into it (0 at
  // creation): takes the lock (see the top of this header), looks again,
  // counts, shifts, and opens the fresh file in `file`. An error means that
  // the day's files moved on but the fresh file did not open: no file is held
  // any more. `nowNs` is CLOCK_MONOTONIC.
  [[nodiscard]] sysio::Result<Rotated> Rotate(const LogDirectory& directory, DayFile& file,
                                              std::int64_t fileBytes, std::uint64_t lineBytes,
                                              std::int64_t nowNs);

  // Another process has rotated the day's file, so the lock was free at some
  // point: a busy streak ends.
  void AnotherRotated();
  // A new date: its files have a state of their own.
  void NewDay();

 private:
  // Whether the rotation may go ahead: the lock taken on `lock`, or
  // rotating without it (a file system without locks, or a bound reached).
  bool MayRotate(int lock, bool pastTwice, std::int64_t nowNs);

  const std::int64_t thresholdMB_;
  const std::int64_t budget_;
  // Tries of the lock that found it busy in a row, and the time of the first;
  // after a busy try the next waits until lockRetryAtNs_.
  int lockBusyTries_ = 0;
  std::int64_t lockBusySinceNs_ = 0;
  std::int64_t lockRetryAtNs_ = 0;
  // No rotation is tried before this time after one whose renames failed or
  // found no number free; until then a call answers what that one did.
  std::int64_t shiftRetryAtNs_ = 0;
  Rotated shiftWaiting_ = Rotated::kLater;
};

}  // namespace tesk::log_internal
