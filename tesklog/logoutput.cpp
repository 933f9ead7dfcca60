// Writing records: Print and Printf (the latter formats, then calls Print).
//
// Each record runs these steps in order; one record never takes a second
// path through them:
//   1. level filter                        (no lock)
//   2. free-space guard against the floor  (fstatvfs of the directory held,
//                                           no lock; the latch under M)
//   3. the clock, read once: the stamp's time and the record's local date;
//      a new date opens that date's file   (under M)
//   4. the line stamped, then the day's file: followed, size checked,
//      rotated                             (under M, when rotation is on; the
//                                           directory lock only to rotate,
//                                           tried and never waited for)
//   5. one write, the buffer emptied       (under M)
//   6. what went wrong reported            (after M is given back)
// Failures are never returned: the record is dropped, and the special records
// ("Disk Full! ...", "Could not get log file(...) size") tell the operator why.
//
// A logger that writes to the journal takes the level filter, then, under M,
// sends the record's entry (journal.h); no file step runs.
#include <sys/stat.h>

#include <charconv>
#include <new>

#include "sysio/text.h"
#include "teskerror/teskerrordef.h"
#include "tesklog/internal/dayfile.h"
#include "tesklog/internal/journal.h"
#include "tesklog/internal/logdirectory.h"
#include "tesklog/internal/rotation.h"
#include "tesklog/tesklog.h"

namespace tesk {
namespace {

using log_internal::OpenFailureText;

std::string_view LevelName(std::int64_t level) {
  if (level < 0 || level >= LOG_LEVEL_MAX) return TeskLogLevelStr[LOG_LEVEL_INFO];
  return TeskLogLevelStr[level];
}

// Appends the record text "[LEVEL][SSS]> msg" ("[-1]" for every session id
// below 0) to `out`.
void AppendRecordText(std::string& out, std::int64_t level, std::int64_t sessionID,
                      std::string_view msg) {
  out.append(1, '[').append(LevelName(level)).append("][");
  if (sessionID < 0) {
    out.append("-1");
  } else {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, sessionID).ptr;
    if (end - digits < 3) out.append(3 - static_cast<std::size_t>(end - digits), '0');
    out.append(digits, end);
  }
  out.append("]> ").append(msg);
}

// Appends what the file's line holds after the date and time: "<file>:<line>:
// " and the text that `appendText(out)` appends, without the line feed that
// ends the line in the file.
template <typename AppendText>
void AppendJournalMessage(std::string& out, const SourceSite& site, AppendText&& appendText) {
  char line[16];
  const auto end = std::to_chars(line, line + sizeof line, site.line()).ptr;
  out.append(sysio::BaseName(site.file_name())).append(1, ':').append(line, end).append(": ");
  const std::size_t text = out.size();
  appendText(out);
  if (out.size() > text && out.back() == '\n') out.pop_back();
}

// The text of the WARN entry that reports `lost` records dropped.
std::string LossText(std::uint64_t lost) {
  return fmt::format("{} {} dropped before this entry: the journal did not take {} in", lost,
                     lost == 1 ? "record was" : "records were", lost == 1 ? "it" : "them");
}

// The free-space floor in MB. A negative figure means no floor: read as an
// unsigned number it would demand exabytes and drop every record.
std::uint64_t FloorMB(std::int64_t disklimit) {
  return disklimit > 0 ? static_cast<std::uint64_t>(disklimit) : 0;
}

}  // namespace

void TeskLog::Print(std::int64_t level, std::int64_t sessionID, std::string_view msg,
                    SourceSite site) {
  if (level < Level) return;
  if (journal_) {
    sysio::internal::MutexLock lock(M);
    WriteJournalRecord(level, sessionID, msg, site);
    return;
  }
  if (!directory_) return;  // creation held no directory, and said why

  // Compared in whole MB, which equals comparing the bytes with floor * ONEMB
  // but cannot overflow for a huge floor. Without a floor nothing is measured.
  const std::uint64_t floorMB = FloorMB(conf->Disklimit);
  const std::uint64_t freeMB =
      floorMB == 0 ? 0 : directory_->AvailableBytes() / static_cast<std::uint64_t>(ONEMB);
  const bool belowFloor = freeMB < floorMB;

  std::vector<ErrorValue> reports;
  {
    sysio::internal::MutexLock lock(M);
    WriteRecord(level, sessionID, msg, site, belowFloor, freeMB);
    reports.swap(pendingReports_);
  }
  // A report may wait on a full standard output, or on the first stack walk:
  // the lock is free meanwhile, for other threads' records and for fork.
  for (ErrorValue& cause : reports) {
    TESKERRFileOpen->SetErrorAndPrint(std::move(cause), 1);
  }
}

void TeskLog::WriteJournalRecord(std::int64_t level, std::int64_t sessionID, std::string_view msg,
                                 const SourceSite& site) {
  // While the queue stays full, a record costs a poll of the socket: not
  // even its entry is made.
  if (journal_->Refuses()) {
    journal_->Lose();
    return;
  }
  if (const std::uint64_t lost = journal_->Lost(); lost > 0) {
    // Nothing goes in after a loss before the count of what was lost.
    AppendJournalMessage(buf, site, [&](std::string& out) {
      AppendRecordText(out, LOG_LEVEL_WARN, -1, LossText(lost));
    });
    const bool told = journal_->Deliver({LOG_LEVEL_WARN, -1, buf, site});
    buf.clear();
    if (!told) {
      journal_->Lose();
      return;
    }
    journal_->LossReported();
  }
  AppendJournalMessage(buf, site,
                       [&](std::string& out) { AppendRecordText(out, level, sessionID, msg); });
  if (!journal_->Deliver({level, sessionID, buf, site})) journal_->Lose();
  buf.clear();
}

void TeskLog::WriteRecord(std::int64_t level, std::int64_t sessionID, std::string_view msg,
                          const SourceSite& site, bool belowFloor, std::uint64_t freeMB) {
  if (belowFloor && IsDiskFull) return;

  // One reading of the clock stamps the line and chooses the day's file.
  const timespec now = Realtime();
  const int day = logger.SetTime(now);
  const bool stranded = day != file_->Day() && !FollowTheDate(day, now);

  // The line is stamped first: whether it may go into the file held can
  // depend on its length.
  if (belowFloor) {
    logger.Outputf(buf, site, "Disk Full! Available Disk Space: {}MB", freeMB);
    IsDiskFull = true;
  } else {
    logger.OutputWith(buf, site,
                      [&](std::string& out) { AppendRecordText(out, level, sessionID, msg); });
  }

  Destination destination = Destination::kFileHeld;
  if (stranded) {
    destination = StrandedDestination(Stranded::kNewDate, buf.size());
  } else if (isRotate && !belowFloor) {
    destination = PrepareDaysFile(buf.size());
  }
  switch (destination) {
    case Destination::kFileHeld:
      break;
    case Destination::kStatusRecord:
      buf.clear();
      logger.Outputf(buf, site, "Could not get log file({}) size", file_->Name());
      break;
    case Destination::kNowhere:
      buf.clear();
      return;
  }
  file_->Append(buf);
  buf.clear();
}

void TeskLog::Report(ErrorValue cause) {
  pendingReports_.push_back(std::move(cause));
}

bool TeskLog::FollowTheDate(int day, const timespec& now) {
  const std::int64_t nowNs = MonotonicNs();
  std::string name;
  try {
    name = log_internal::DayFileName(Path, now.tv_sec);
  } catch (const std::bad_alloc&) {
    name.clear();  // an open that cannot succeed: the file held stays
  }
  const bool reported = file_->FailedDate() == day;
  // With rotation off, a date whose file has reached the threshold opens no
  // file, as creation opens none: its records are dropped.
  if (!isRotate && !name.empty()) {
    const sysio::Result<struct stat> found = directory_->Status(std::string(sysio::BaseName(name)));
    if (found && rotation_->Due(found->st_size)) {
      file_->NameWithoutFile(std::move(name), day, now.tv_sec);
      rotation_->NewDay();
      strandedDropReported_.reset();
      return true;
    }
  }
  std::string shown = name.empty() ? log_internal::ShownPath(Path) : name;
  const sysio::Result<void> opened =
      file_->OpenDate(*directory_, std::move(name), day, now.tv_sec, nowNs);
  if (!opened) {
    if (!reported) Report(MakeError(OpenFailureText(shown, opened.error())));
    return false;
  }
  rotation_->NewDay();
  strandedDropReported_.reset();
  return true;
}

TeskLog::Destination TeskLog::StrandedDestination(Stranded why, std::uint64_t lineBytes) {
  const sysio::Result<struct stat> held = file_->Status();
  if (!held) return Destination::kNowhere;  // none held
  if (!rotation_->PastTwice(held->st_size, lineBytes)) return Destination::kFileHeld;
  if (strandedDropReported_ != why) {
    strandedDropReported_ = why;
    const std::string name = log_internal::ShownPath(file_->Name());
    Report(MakeError(
        why == Stranded::kNoNumberFree
            ? fmt::format("write {}: this file has reached twice the rotation size of {} MB and "
                          "cannot move on, as entries that are not the log's hold every "
                          "two-digit number left for the day's files: records are dropped "
                          "until a number is free",
                          name, logSize)
        : why == Stranded::kNewDate
            ? fmt::format("write {}: the new date's file does not open, and this file, which "
                          "takes its records meanwhile, has reached twice the rotation size of "
                          "{} MB: records are dropped until the new date's file opens",
                          name, logSize)
            : fmt::format("write {}: the day's file does not open under this name, and the file "
                          "written so far, which takes its records meanwhile, has reached twice "
                          "the rotation size of {} MB: records are dropped until the day's file "
                          "opens",
                          name, logSize)));
  }
  return Destination::kNowhere;
}

TeskLog::Destination TeskLog::PrepareDaysFile(std::uint64_t lineBytes) {
  sysio::Result<struct stat> named = directory_->Status(file_->Base());
  if (!named) {
    // The day's name is missing. When the file held still has a name, a
    // rotation moved it on and has not opened the fresh file yet, or never
    // will (its process was killed), or an operator moved it: open the fresh
    // one now, as that rotation does. A file held that has no name left was
    // removed; so was any other failure of the query.
    const sysio::Result<struct stat> held = file_->Status();
    if (named.error().code != ENOENT || !held || held->st_nlink == 0)
      return Destination::kStatusRecord;
    return FollowTheName() ? Destination::kFileHeld
                           : StrandedDestination(Stranded::kDaysName, lineBytes);
  }
  if (file_->IsOpen() && !file_->Holds(*named)) {
    // Another process has rotated the day's name to a fresh file: follow it.
    // Refused, the file held takes the records, which no rotation bounds any
    // more: the day's name holds another file.
    if (!FollowTheName()) return StrandedDestination(Stranded::kDaysName, lineBytes);
    named = file_->Status();
    if (!named) return Destination::kFileHeld;
  }
  if (!rotation_->Due(named->st_size)) return Destination::kFileHeld;

  sysio::Result<log_internal::Rotated> rotated =
      rotation_->Rotate(*directory_, *file_, named->st_size, lineBytes, MonotonicNs());
  if (!rotated) {
    Report(MakeError(OpenFailureText(file_->Name(), rotated.error())));
    return Destination::kNowhere;
  }
  switch (*rotated) {
    case log_internal::Rotated::kFresh:
      if (strandedDropReported_ == Stranded::kNoNumberFree) strandedDropReported_.reset();
      return Destination::kFileHeld;
    case log_internal::Rotated::kLater:  // into the file held; a later record tries again
      return Destination::kFileHeld;
    case log_internal::Rotated::kNoNumberFree:  // the same, up to twice the threshold
      return StrandedDestination(Stranded::kNoNumberFree, lineBytes);
    case log_internal::Rotated::kByAnother:  // into another process's fresh file
      return FollowTheName() ? Destination::kFileHeld
                             : StrandedDestination(Stranded::kDaysName, lineBytes);
    case log_internal::Rotated::kBudgetUsedUp:
      return Destination::kNowhere;
  }
  return Destination::kNowhere;
}

bool TeskLog::FollowTheName() {
  const bool wasFailing = file_->Failing();
  const sysio::Result<void> opened = file_->Follow(*directory_, MonotonicNs());
  if (!opened) {
    if (!wasFailing) Report(MakeError(OpenFailureText(file_->Name(), opened.error())));
    return false;
  }
  // Another process rotated, so the lock was free at some point, or its
  // holder was one of the installation's processes at work.
  rotation_->AnotherRotated();
  strandedDropReported_.reset();
  return true;
}

}  // namespace tesk
