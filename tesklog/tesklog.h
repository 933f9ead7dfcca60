// tesklog: the process-wide logger that writes dated log files.
//
// A process creates its one logger, gTeskLog, once, from the configuration's
// log section; afterwards any thread may write records through it:
//
//   auto [log, err] = tesk::NewTeskLog(&config->LogConfig,
//                                      tesk::GetLogLevelID(config->LogConfig.Level),
//                                      tesk::GetLogOutputID(config->LogConfig.Output),
//                                      config->LogConfig.Path, config->LogConfig.Disklimit);
//   if (err != nullptr) { /* already reported on standard output */ }
//   log->Print(tesk::LOG_LEVEL_INFO, -1, "Started");
//   log->Printf(tesk::LOG_LEVEL_INFO, -1, "Loaded Orvane Check : [%d]", pid);
//
// The file is <Path>/teskov.log-YYYYMMDD, named after the local date of the
// record. Each line reads
//
//   2024/03/09 14:02:11.123456 main.cpp:88: [INFO][-1]> Started
//
// with the base name and line of the statement that called Print or Printf.
// One reading of the clock gives both the stamp and the date that chooses
// the file, so the two always agree: the first record written on a new local
// date (one that neither the level filter nor the free-space floor drops)
// opens that date's file first, as creation opens a file, and goes into it,
// and the day's rotation and budget count that day's files only. A clock set
// back across midnight is followed back the same way. When the new date's
// file cannot be opened, records go on into the file held and the failure is
// reported once. The time zone is read once; a change of zone while the
// program runs is not followed.
//
// Rotation by size (logrotate.cpp) renames the day's files to numbered copies
// (.01 the newest) within a per-day budget of files, serialised across every
// process that logs into the same directory; a free-space floor stops writing
// before the volume fills up. Records go to the file only, never to
// standard output. Writing (logoutput.cpp) never reports a failure to the
// caller: a record that cannot be written is dropped.
//
// No record and no creation ever waits for another process. The rotation
// lock is an flock on the log directory, which every account that can read
// the directory can take as well; it is only ever tried, never waited for.
// While another holds it, a record that finds the file at the threshold is
// written without rotating, and a record 10 ms or more later tries again.
// When the lock has stayed busy for more than 2 seconds across more than 32
// such tries, the logger rotates without it. What that costs: until then the
// day's file grows past the threshold by the records written meanwhile; and a
// rotation made without the lock is not serialised with other processes'
// rotations, so two processes rotating at the same moment can leave a
// numbered file far below the threshold (using up the day's budget sooner)
// or a gap in the numbers. No rotation ever renames a file onto an existing
// one, so no file is lost that way. A rotation whose renames fail (a
// directory planted under a numbered name, say) is tried again at most once a
// second; records go on into the file held meanwhile.
//
// When the day's name comes to hold another file than the one held (another
// process rotated it), or goes missing while the held file still has a name,
// the logger follows the name to the fresh file. When that file cannot be
// opened (the directory was renamed away, a link was planted), records go on
// into the file held and the failure is reported once on standard output,
// until a follow succeeds again.
//
// Creation, and the first record of each new date, resolve the log
// directory's path as written and create what is missing of it (0777 before
// the mask). They follow a symbolic link in that path only when root or the
// program's own user owns it: a link that another account planted in a
// directory it can write (/tmp, say) is refused, and creation ends as when the
// directory cannot be created; a new date keeps the file held and reports it.
// Creation that runs out of memory (a huge Path) ends as when the file cannot
// be opened, with the cause "cannot allocate memory"; it never throws.
//
// Fork: a process may fork while other threads log. Every live logger's lock
// is taken before the fork and given back on both sides after it, so the
// child finds every logger free and may log through it at once (into the
// same file, following the same rules as any other process). A record in
// progress in another thread delays the fork until it ends. What else a child
// of a threaded process may call is the C library's affair: the logger
// allocates memory (glibc keeps its allocator usable across fork).
//
// A write refused for size (a file-size limit, RLIMIT_FSIZE) is a failed
// write like any other: the line is lost. A program that sets such a limit
// ignores SIGXFSZ, as the loader does; otherwise the kernel ends it at the
// first refused write.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "sysio/internal/mutex.h"
#include "sysio/internal/thread_annotations.h"
#include "sysio/internal/unique_fd.h"
#include "teskconf/teskconf.h"
#include "teskerror/teskerror.h"
#include "tesklog/internal/linelogger.h"
#include "tesklog/internal/safesprintf.h"
#include "tesklog/sourcesite.h"

namespace tesk {

inline constexpr std::int64_t DEFAULT_LOG_MAX_SIZE = 30;  // MB, when the size text does not parse
inline constexpr std::int64_t DEFAULT_LOG_ROTATE_NUM =
    10;  // files per day, when the number text does not parse
inline constexpr std::int64_t MAX_LOG_ROTATE_NUM = 99;  // upper cap of the files per day

inline constexpr std::int64_t LOG_LEVEL_DEBUG2 = 0;
inline constexpr std::int64_t LOG_LEVEL_DEBUG1 = 1;
inline constexpr std::int64_t LOG_LEVEL_DEBUG = 2;
// LOG_LEVEL_STATIS [sic], for STATISTICS: kept, as callers spell it.
inline constexpr std::int64_t LOG_LEVEL_STATIS = 3;
inline constexpr std::int64_t LOG_LEVEL_INFO = 4;
inline constexpr std::int64_t LOG_LEVEL_WARN = 5;
inline constexpr std::int64_t LOG_LEVEL_ERROR = 6;
inline constexpr std::int64_t LOG_LEVEL_FATAL = 7;
inline constexpr std::int64_t LOG_LEVEL_MAX = 8;

inline constexpr std::int64_t LOG_OUTPUT_FILE = 0x80000000;
inline constexpr std::int64_t LOG_OUTPUT_STDOUT = 0x40000000;

inline constexpr std::int64_t ONEMB =
    1048576;  // every size and free-space figure is in these units

// Level names indexed by level id. Constant-initialised, so it is complete
// before any code of the program runs.
inline constexpr std::array<std::string_view, LOG_LEVEL_MAX> TeskLogLevelStr = {
    "DEBUG2", "DEBUG1", "DEBUG", "STATISTICS", "INFO", "WARN", "ERROR", "FATAL"};

// The id whose name equals `str` byte for byte (letter case matters), or -1 for
// any other text. A logger whose Level is -1 writes records of every level.
std::int64_t GetLogLevelID(std::string_view str);

// LOG_OUTPUT_FILE for exactly "FILE", LOG_OUTPUT_STDOUT for any other text.
std::int64_t GetLogOutputID(std::string_view str);

namespace log_internal {
class LoggerRegistry;
}  // namespace log_internal

// Where a logger reads the time, in clock_gettime's form.
using ClockReader = int (*)(clockid_t, struct timespec*);

// What a test may set in a logger's surroundings; programs leave it as it is.
struct LogHooks {
  // The logger's clock: CLOCK_REALTIME for the stamps and the day's file,
  // CLOCK_MONOTONIC for how long the rotation lock has been busy and when a
  // failed rotation is tried again.
  ClockReader clock = ::clock_gettime;
  // Creation fails as when memory runs out once the log's file and directory
  // names would take more bytes than this.
  std::size_t memoryForNames = SIZE_MAX;
};

class TeskLog {
 public:
  // Steps of creation that cannot fail: the settings read from `conf`
  // (rotation switch, threshold, per-day budget, deletion period), the creation
  // time and the file name. No file is touched; OpenAtCreation does that.
  // `conf` must point to a log section that outlives the logger. When the
  // names cannot be built for want of memory, the names stay empty, and
  // OpenAtCreation reports it; such a logger drops every record.
  TeskLog(LogConfig* conf, std::int64_t level, std::int64_t output, std::string path,
          std::int64_t disklimit, LogHooks hooks = {});
  TeskLog(const TeskLog&) = delete;
  TeskLog& operator=(const TeskLog&) = delete;
  // No thread may use the logger while it is destroyed.
  ~TeskLog();

  // The file steps of creation: when today's file is already at the threshold,
  // rotate it (or give up without a file when rotation is off or the day's
  // budget is used up; while another process holds the rotation lock it is
  // opened as it is); then create the directory (0777 before the mask) and
  // open the file for appending (0666 before the mask, close-on-exec, never
  // truncated, never through a symbolic link, a regular file with no other
  // hard link only). A directory failure
  // is reported on standard output through TESKERRMakeDir and returns null; an
  // open failure is reported through TESKERRFileOpen and returns it, running
  // out of memory too ("open <file>: cannot allocate memory"). Call once,
  // before any writer.
  [[nodiscard]] TeskError* OpenAtCreation() TESK_EXCLUDES(M);

  // Writes one record "[LEVEL][SSS]> msg" (session ids below 0 as "[-1]")
  // stamped with the caller's position. Records below Level are dropped. While
  // the volume's free space is below the configured floor, records are dropped
  // and one "Disk Full!" record is written, once per logger. With rotation on,
  // the record goes to the file that the day's name holds (a rotation by
  // another process is followed), and the file is rotated before a record
  // that finds it at the threshold (see the top of this header for when the
  // rotation lock is busy); when the day's budget is used up, records are
  // dropped. Safe from any thread and any number of processes.
  void Print(std::int64_t level, std::int64_t sessionID, std::string_view msg,
             SourceSite site = SourceSite::current()) TESK_EXCLUDES(M);

  // As Print, with the message formatted printf-style ("%s", "%d", ...) from
  // `a`; the message is formatted before the level test.
  template <typename... Args>
  void Printf(std::int64_t level, std::int64_t sessionID, FormatWithSite format, const Args&... a)
      TESK_EXCLUDES(M) {
    const std::string msg = log_internal::SafeSprintf(format.fmt, a...);
    Print(level, sessionID, msg, format.site);
  }

  // The rotation steps (logrotate.cpp) on their own, for the day's files of
  // the file in use: whether rotation is on, how many of the day's files the
  // directory holds, and the shift that numbers them from `filenum` down.
  // Called directly, they take no rotation lock and act on the directory as
  // it is; Print and OpenAtCreation rotate through the same steps, under the
  // directory's rotation lock when they get it (see the top of this header).
  // A rename never replaces an existing file: it fails instead, and still
  // uses up its number.
  bool checkLogRotate() const;
  std::int64_t getTodayLogFileNum() const TESK_EXCLUDES(M);
  void shiftLogFiles(std::int64_t filenum) TESK_EXCLUDES(M);

  // Removes this installation's log files ("teskov.log-YYYYMMDD" and their
  // numbered copies) in the log directory whose date lies DelDay or more days
  // before today's local date. Today's files are never removed; DelDay below 1
  // removes nothing. Safe from any thread.
  void DelLog();

  // Whether a log file is open now, and whether the disk-full record has been
  // written. Each takes the lock; the answer may change as soon as it returns.
  bool HasLogFile() const TESK_EXCLUDES(M);
  bool DiskFullWritten() const TESK_EXCLUDES(M);

  // The full name of the log file in use, <Path>/teskov.log-YYYYMMDD: named
  // after the local date of creation, then after that of the first record
  // written on each new date (see the top of this header); empty when
  // creation ran out of memory for it. It changes while the program runs, so
  // it is read through the lock; the answer may change as soon as it returns.
  std::string LogFileName() const TESK_EXCLUDES(M);
  // The time whose local date names the file in use: creation's, then that of
  // the record that opened each new date's file. Read through the lock.
  std::time_t CurrentDate() const TESK_EXCLUDES(M);

  // Settings, fixed at creation and read without the lock.
  const std::int64_t Output;  // stored only: records never go to standard output
  const std::int64_t Level;   // the lowest level written
  const std::string Path;     // the log directory as given
  // Stored only: the free-space guard reads conf->Disklimit, the same value
  // as the loader passes here (the configuration is read-only once loaded).
  // "DiskLimit" beside the configuration's "Disklimit" [sic]: both spellings
  // are kept, as callers spell them.
  const std::int64_t DiskLimit;
  const std::int64_t DelDay;   // for DelLog
  const std::int64_t DelHour;  // stored only
  const bool isRotate;
  const std::int64_t logSize;    // rotation threshold in MB
  const std::int64_t rotateNum;  // per-day file budget, the day's file included
  LogConfig* const conf;         // not owned; outlives the logger

 private:
  // What a record does once the file has been checked (rotation on).
  // kWriteAndReport: write, after reporting on standard output why the day's
  // name could not be followed (`cause`).
  enum class FileStep { kWrite, kWriteAndReport, kDrop, kStatusRecord, kReopenFailed };
  // The answer of the rotation routine, one for each way it ends.
  enum class Rotation {
    kNotDue,        // the day's file is below the threshold (another process rotated first)
    kBudgetUsedUp,  // the day's budget of files is used up (or the directory cannot be listed)
    kShifted,       // the day's files moved on and a fresh file was opened (or its open failed)
    kLockBusy,      // another process holds the rotation lock: nothing moved
    kShiftFailed,   // the renames left the full file under the day's name (or a retry is not due)
  };

  // Stamps `text` into buf, appends buf to the open file, if any, with one
  // write, and empties buf.
  void WriteStamped(std::string_view text, const SourceSite& site) TESK_REQUIRES(M);
  // Opens LogFileName read-write, created when missing, appending,
  // close-on-exec, 0666 before the mask, refusing a symbolic link as its last
  // element, anything but a regular file and a file with another hard link,
  // never blocking on a FIFO. On success it replaces the file held (and its
  // identity) and returns null; on failure the file held stays, and the
  // failure comes back as an error value ("open <file>: too many levels of
  // symbolic links", "open <file>: not a regular file", "open <file>: hard
  // link count 2, not 1", ...).
  [[nodiscard]] ErrorValue OpenLogFile() TESK_REQUIRES(M);
  // Walks the day's file's directory as written, creating what is missing,
  // and refuses a symbolic link on the way that neither root nor this
  // program's user owns ("mkdir <dir>: <link> is a symbolic link owned by uid
  // <N>, ..."). Every open or rotation by the file's name that is not relative
  // to a file already held comes after it, so a link planted in the path
  // never moves the log.
  [[nodiscard]] ErrorValue WalkLogDirectory() const TESK_REQUIRES(M);
  // True when the open file is the one `st` describes.
  bool Holds(const struct stat& st) const TESK_REQUIRES(M);
  bool AtThreshold(const struct stat& st) const;
  // The file steps of a record with rotation on: follow the day's file when
  // another process has rotated it, rotate it when it has reached the
  // threshold. On kReopenFailed `cause` says why.
  [[nodiscard]] FileStep PrepareLogFile(ErrorValue& cause) TESK_REQUIRES(M);
  // Opens the file the day's name holds now in place of the one held. When
  // that fails, keeps the one held, returns false, and sets `report` to the
  // cause unless the failure was reported already.
  [[nodiscard]] bool FollowDaysFile(ErrorValue& report) TESK_REQUIRES(M);
  // The file steps of creation; OpenAtCreation runs them and turns running
  // out of memory into the open failure.
  [[nodiscard]] TeskError* OpenAtCreationSteps() TESK_REQUIRES(M);
  // Moves the logger to the file of the local date `day` (YYYYMMDD) that
  // `when` falls on: opens that date's file first, its directory walked and
  // made as creation does, then makes it the one in use, with the rotation
  // state of a fresh day. When the open fails, the file and name in use stay,
  // false comes back, and `report` is set to the cause unless the failure was
  // reported already.
  [[nodiscard]] bool FollowTheDate(int day, std::time_t when, ErrorValue& report) TESK_REQUIRES(M);
  // The one rotation routine of creation and of records, for a day's file
  // found at the threshold: takes the directory's rotation lock without
  // waiting, looks again, checks the day's budget, shifts, and opens the
  // fresh file (kShifted; `cause` says why when that open failed).
  [[nodiscard]] Rotation RotateDaysFile(ErrorValue& cause) TESK_REQUIRES(M);
  // Tries the rotation lock on the open directory `dirFd` once. True when
  // taken, when the file system has no such locks, or when another holder
  // has kept it busy past the bound (see the top of this header).
  bool MayRotate(int dirFd, std::int64_t nowNs) TESK_REQUIRES(M);
  // The day's file held now is a fresh one that another process opened
  // after rotating: a busy streak of the rotation lock ends.
  void AnotherRotated() TESK_REQUIRES(M);
  // CLOCK_MONOTONIC in nanoseconds, through the logger's clock.
  std::int64_t MonotonicNs() const;

  // The log directory in normalised form, from the name at creation; the
  // same for every day. Set by the constructor, never changed after; empty,
  // with named_ false, when creation ran out of memory for the names.
  std::string logDir_;
  bool named_ = false;

  // The lock of the record: it guards the line logger, the buffer, the file
  // and its identity, the disk-full latch, and every rotation this process
  // makes (rotations across processes take the directory lock as well).
  mutable sysio::internal::AdaptiveMutex M;
  log_internal::LineLogger logger TESK_GUARDED_BY(M);
  std::string buf TESK_GUARDED_BY(M);  // the line being written; empty between records
  sysio::internal::UniqueFd LogFile TESK_GUARDED_BY(M);
  dev_t fileDev_ TESK_GUARDED_BY(M) = 0;  // device and inode of the open file, from its open
  ino_t fileIno_ TESK_GUARDED_BY(M) = 0;
  bool IsDiskFull TESK_GUARDED_BY(M) = false;  // the disk-full record is written; never cleared
  // The file in use: its name, its last element (the day's base name), its
  // local date as YYYYMMDD, and the time that chose it.
  std::string logFileName_ TESK_GUARDED_BY(M);
  std::string logBase_ TESK_GUARDED_BY(M);
  int fileDay_ TESK_GUARDED_BY(M) = 0;
  std::time_t currentDate_ TESK_GUARDED_BY(M) = 0;
  // Tries of the rotation lock that found it busy in a row, for the day's
  // file now held, and the time of the first; reset when the lock is taken or
  // another process's fresh file is followed. After a busy try the next one
  // waits for a later record at or after lockRetryAtNs_ (CLOCK_MONOTONIC).
  int lockBusyTries_ TESK_GUARDED_BY(M) = 0;
  std::int64_t lockBusySinceNs_ TESK_GUARDED_BY(M) = 0;
  std::int64_t lockRetryAtNs_ TESK_GUARDED_BY(M) = 0;
  // No rotation is tried before this time (CLOCK_MONOTONIC, ns) after one
  // whose renames failed.
  std::int64_t shiftRetryAtNs_ TESK_GUARDED_BY(M) = 0;
  // A follow of the day's name (or of a new date) has failed and been
  // reported; cleared when one succeeds.
  bool followFailed_ TESK_GUARDED_BY(M) = false;
  const ClockReader clock_;

  friend class log_internal::LoggerRegistry;  // takes M around fork()
};

// The process-wide logger: null until NewTeskLog's first call, then the same
// record for the life of the process.
extern TeskLog* gTeskLog;
extern std::once_flag onceLog;

// Creates gTeskLog once (the constructor, then OpenAtCreation) and returns it
// with that creation's error result. Later calls ignore their arguments and
// return the same logger and null. The logger is never null; it may have no
// open file, and then drops its records.
[[nodiscard]] std::pair<TeskLog*, TeskError*> NewTeskLog(LogConfig* conf, std::int64_t level,
                                                         std::int64_t output, std::string path,
                                                         std::int64_t disklimit);

// Creation on a caller-owned record: the same steps NewTeskLog runs for
// gTeskLog, for programs and tests that need a logger of their own.
[[nodiscard]] std::pair<std::unique_ptr<TeskLog>, TeskError*> CreateTeskLog(
    LogConfig* conf, std::int64_t level, std::int64_t output, std::string path,
    std::int64_t disklimit, LogHooks hooks = {});

}  // namespace tesk
