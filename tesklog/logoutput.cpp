// Writing records: Print and Printf (the latter formats, then calls Print).
//
// Each record runs these steps in order; one record never takes a second
// path through them:
//   1. level filter                       (no lock)
//   2. free-space guard against the floor (statvfs, no lock; latch under M)
//   3. the clock, read once: the stamp's time and the record's local date;
//      a new date opens that date's file  (under M)
//   4. follow the day's file, size check and rotation
//                                         (under M, when rotation is on; the
//                                         directory lock only to rotate, tried
//                                         and never waited for)
//   5. stamp, one write, empty the buffer (under M)
// Failures are never returned: the record is dropped, and the special records
// ("Disk Full! ...", "Could not get log file(...) size") tell the operator why.
#include <sys/stat.h>
#include <unistd.h>

#include "teskerror/teskerrordef.h"
#include "tesklog/tesklog.h"
#include "teskutil/util.h"

namespace tesk {
namespace {

std::string_view LevelName(std::int64_t level) {
  if (level < 0 || level >= LOG_LEVEL_MAX) return TeskLogLevelStr[LOG_LEVEL_INFO];
  return TeskLogLevelStr[level];
}

// The free-space floor in MB. A negative figure means no floor: read as an
// unsigned number it would demand exabytes and drop every record.
std::uint64_t FloorMB(std::int64_t disklimit) {
  return disklimit > 0 ? static_cast<std::uint64_t>(disklimit) : 0;
}

}  // namespace

void TeskLog::WriteStamped(std::string_view text, const SourceSite& site) {
  logger.Output(buf, text, site);
  if (LogFile) {
    const int fd = LogFile.get();
    const ssize_t written = ::write(fd, buf.data(), buf.size());
    if (written >= 0 && static_cast<std::size_t>(written) < buf.size()) {
      // The volume filled up in mid-line. Finish the line, or else take the
      // fragment back out, so that the next record starts on a line of its
      // own and only this line is lost.
      const std::size_t rest = buf.size() - static_cast<std::size_t>(written);
      const ssize_t more = ::write(fd, buf.data() + written, rest);
      if (more < 0 || static_cast<std::size_t>(more) < rest) {
        const off_t end = ::lseek(fd, 0, SEEK_CUR);  // just past our fragment (appending)
        struct stat st {};
        if (end >= 0 && ::fstat(fd, &st) == 0 && st.st_size == end)
          (void)!::ftruncate(fd, end - written - (more > 0 ? more : 0));
      }
    }
  }
  buf.clear();
}

void TeskLog::Print(std::int64_t level, std::int64_t sessionID, std::string_view msg,
                    SourceSite site) {
  if (level < Level) return;
  if (!named_) return;  // creation ran out of memory for the names

  const std::uint64_t freeMB = GetDiskAvailableSpace(logDir_) / static_cast<std::uint64_t>(ONEMB);
  // Compared in whole MB, which equals comparing the bytes with floor * ONEMB
  // but cannot overflow for a huge floor.
  const bool belowFloor = freeMB < FloorMB(conf->Disklimit);
  sysio::internal::MutexLock lock(M);
  if (belowFloor && IsDiskFull) return;

  // One reading of the clock stamps the line and chooses the day's file.
  timespec now{};
  clock_(CLOCK_REALTIME, &now);
  const int day = logger.SetTime(now);
  if (day != fileDay_) {
    ErrorValue report;
    if (!FollowTheDate(day, now.tv_sec, report) && report) {
      TESKERRFileOpen->SetError(std::move(report));
      TESKERRFileOpen->PrintWithCaller(1);
    }
  }

  if (belowFloor) {
    WriteStamped(fmt::format("Disk Full! Available Disk Space: {}MB", freeMB), site);
    IsDiskFull = true;
    return;
  }

  if (checkLogRotate()) {
    ErrorValue cause;
    switch (PrepareLogFile(cause)) {
      case FileStep::kWrite:
        break;
      case FileStep::kWriteAndReport:
        TESKERRFileOpen->SetError(std::move(cause));
        TESKERRFileOpen->PrintWithCaller(1);
        break;
      case FileStep::kDrop:  // the day's budget is used up
        return;
      case FileStep::kStatusRecord:
        WriteStamped(fmt::format("Could not get log file({}) size", logFileName_), site);
        return;
      case FileStep::kReopenFailed:
        TESKERRFileOpen->SetError(std::move(cause));
        TESKERRFileOpen->PrintWithCaller(1);
        return;
    }
  }

  if (sessionID >= 0) {
    WriteStamped(fmt::format("[{}][{:03}]> {}", LevelName(level), sessionID, msg), site);
  } else {
    WriteStamped(fmt::format("[{}][-1]> {}", LevelName(level), msg), site);
  }
}

}  // namespace tesk
