// tesklog: the process-wide logger that writes dated log files, or entries
// of the systemd journal.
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
// Records go to the file <Path>/teskov.log-YYYYMMDD (or to the journal, see
// "The journal"), never to standard output, and a record that cannot be
// written is dropped: writing never reports a failure to its caller. Each
// line reads
//
//   2024/03/09 14:02:11.123456 main.cpp:88: [INFO][-1]> Started
//
// with the base name and line of the statement that called Print or Printf.
//
// The directory held. Creation resolves Path once, as the system does ("..",
// links and all), creating what is missing of it (0777 before the file-
// creation mask), and holds the directory it reached for the logger's life.
// A symbolic link on the way is followed only when root or the program's own
// user owns it: one that another account planted in a directory it may write
// (/tmp, say) is refused, and creation ends as when the directory cannot be
// created. Everything after creation works on the directory held, never on
// the path again: the free-space measurement, the status of the day's file,
// the opening of a day's file, and rotation's listing, lock and renames. An
// operator who moves the directory moves the log with it, and a directory or
// link put in its place later is never written; ".." in Path means what the
// system made of it at creation. Nothing is ever created in the path after
// creation: a logger that could not hold its directory writes nothing.
//
// The journal. A logger created with the output LOG_OUTPUT_JOURNAL (the
// configuration's <OUTPUT>JOURNAL</OUTPUT>) writes no file: each record is
// one entry of the systemd journal, sent to journald's socket over its native
// protocol. MESSAGE is the line the file would hold after the date and time
// ("main.cpp:88: [INFO][-1]> Started", without the line feed that ends it);
// PRIORITY follows the level (FATAL 2, ERROR 3, WARN 4, INFO and STATISTICS
// 6, the DEBUG levels 7, any other level id 6, as INFO); SYSLOG_IDENTIFIER is
// the program's name; CODE_FILE, CODE_LINE and CODE_FUNC name the statement
// that wrote the record; TESKOV_LEVEL is the level's name and TESKOV_SESSION
// the session id (none for a negative id). The free-space floor, the day's
// budget and rotation are a file's: journald keeps its own limits. A record
// never waits long for journald: when its queue is full, the first record
// waits for room at most 5 ms, and the records after it are dropped at once,
// counted, until one is taken in again; the first entry then delivered is a
// WARN entry that says how many were dropped. When journald's socket cannot
// be reached at creation, that is reported as a failed open of the socket
// (TESKERRFileOpen, "connect /run/systemd/journal/socket: <why>") and the
// logger writes the day's file instead, as with LOG_OUTPUT_FILE. A program
// that ends right after its last records calls AwaitJournal first, so that
// journald still finds the process that sent them (journalctl -u shows an
// entry by its sender's unit, which journald reads while the sender lives).
//
// Whose file. Every open of a day's file (at creation, when following the
// day's name, after a rotation, on a new date) is made without following a
// symbolic link and without waiting, and accepts only a regular file with no
// other hard link, owned by root, the program's user or the log directory's
// owner (who controls what the directory holds anyway, so the installation's
// own processes share their files). Anything else is refused as a file that
// cannot be opened, and its owner never receives a record.
//
// The date. One reading of the clock gives both the stamp and the date that
// chooses the file, so the two always agree: the first record written on a
// new local date (one that neither the level filter nor the free-space floor
// drops) opens that date's file first, as creation opens a file, and goes
// into it, and the day's rotation and budget count that day's files only. A
// clock set back across midnight is followed back the same way. With
// rotation off, a date whose file has reached the threshold opens no file:
// its records are dropped, as creation drops them. When the new date's file
// cannot be opened, the failure is reported once and the open is tried again
// at most once a second; meanwhile the date's records go into the file held,
// whatever that file's own day's budget, until it would grow past twice the
// threshold, and are dropped from then on (reported once). The time zone is
// read once; a change of zone while the program runs is not followed.
//
// Rotation. With rotation on, the file is rotated by size within a per-day
// budget of files (logrotate.cpp shows the renaming), serialised across
// every process that logs into the same directory by an flock on the log
// directory; a free-space floor stops writing before the volume fills up.
// When the day's name comes to hold another file than the one held (another
// process rotated it), or goes missing while the file held still has a name
// (a rotation in progress, or renamed by hand), the logger opens the day's
// name afresh. When that fails (what the name holds is refused, see "Whose
// file"), the failure is reported once and the open is tried again at most
// once a second; meanwhile records go on into the file held until it would
// grow past twice the threshold, and are dropped from then on (reported
// once), until an open succeeds again. A status query of the day's name that
// fails for another reason than its absence writes the status record instead
// of the caller's.
//
// The rotation lock. No record and no creation ever waits for another
// process. Every account that can read the log directory can take the lock
// as well, so it is only ever tried. While another holds it, a record that
// finds the file at the threshold is written without rotating, and a record
// 10 ms or more later tries again. The file is rotated without the lock once
// the next line would take it past twice the threshold, or once the lock has
// stayed busy for more than 2 seconds across more than 32 tries: whatever
// another account does with locks, no file grows past twice its threshold.
// What that costs: a rotation made without the lock is not serialised with
// other processes' rotations, so two processes rotating at the same moment
// can leave a numbered file far below the threshold (using up the day's
// budget sooner) or a gap in the numbers. No rotation ever renames a file
// onto an existing one, so no file is lost that way. A rotation whose renames
// fail (an append-only directory, say) is tried again at most once a second;
// records go on into the file held meanwhile.
//
// Entries that are not the logger's. Rotation counts and renames only
// regular files with one name owned by the accounts of "Whose file"; any
// other entry whose name holds the day's (another account's file in a
// shared sticky directory, a directory, a link, a FIFO) neither counts
// toward the day's budget nor moves, and the rotated numbers step over the
// names such entries hold. When they hold every two-digit number the day's
// files would need, nothing moves: the rotation is tried again at most once
// a second, and records go on into the file held until it would grow past
// twice the threshold, and are dropped from then on (reported once).
//
// Reports. Failures go to standard output as caller-stamped reports of
// TESKERRMakeDir and TESKERRFileOpen, and only once the logger's lock is
// given back: a report that waits on a full standard output (or on the first
// stack walk) holds up no other thread's records and no fork. Creation that
// runs out of memory (a huge Path) ends as when the file cannot be opened,
// with the cause "cannot allocate memory"; it never throws.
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
// first refused write. A line cut short (the volume full, or the limit
// reached in mid-line) is taken back out of the file, unless another process
// appended a line after its first part: then the torn part stays, and the
// other process's line is left whole.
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
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sysio/internal/mutex.h"
#include "sysio/internal/thread_annotations.h"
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
// Records go to the systemd journal instead of a file (see "The journal").
inline constexpr std::int64_t LOG_OUTPUT_JOURNAL = 0x20000000;

inline constexpr std::int64_t ONEMB =
    1048576;  // every size and free-space figure is in these units

// Level names indexed by level id. Constant-initialised, so it is complete
// before any code of the program runs.
inline constexpr std::array<std::string_view, LOG_LEVEL_MAX> TeskLogLevelStr = {
    "DEBUG2", "DEBUG1", "DEBUG", "STATISTICS", "INFO", "WARN", "ERROR", "FATAL"};

// The id whose name equals `str` byte for byte (letter case matters), or -1 for
// any other text. A logger whose Level is -1 writes records of every level.
std::int64_t GetLogLevelID(std::string_view str);

// LOG_OUTPUT_FILE for exactly "FILE", LOG_OUTPUT_JOURNAL for exactly
// "JOURNAL", LOG_OUTPUT_STDOUT for any other text.
std::int64_t GetLogOutputID(std::string_view str);

namespace log_internal {
class LoggerRegistry;
class LogDirectory;
class DayFile;
class Rotation;
class JournalOutput;
}  // namespace log_internal

// Where a logger reads the time, in clock_gettime's form.
using ClockReader = int (*)(clockid_t, struct timespec*);

// What a test may set in a logger's surroundings; programs leave it as it is.
struct LogHooks {
  // The logger's clock: CLOCK_REALTIME for the stamps and the day's file,
  // CLOCK_MONOTONIC for how long the rotation lock has been busy and when a
  // failed rotation or a new date's file that did not open is tried again.
  ClockReader clock = ::clock_gettime;
  // Creation fails as when memory runs out once the log file's name would
  // take more bytes than this.
  std::size_t memoryForNames = SIZE_MAX;
  // The socket that LOG_OUTPUT_JOURNAL sends to: journald's own, unless a
  // test binds one of its own. Programs have no way to change it.
  std::string journalSocket = "/run/systemd/journal/socket";
  // The program's name for the journal; empty: the name it was started
  // under (argv[0]), or its executable's when that is empty.
  std::string journalIdentifier{};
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

  // The file steps of creation: hold the log directory (see the top of this
  // header); when today's file is already at the threshold, rotate it (or
  // give up without a file when rotation is off or the day's budget is used
  // up; while another process holds the rotation lock it is opened as it
  // is); then open it (see "Whose file"). A directory that cannot be held is
  // reported on standard output through TESKERRMakeDir ("mkdir <Path>:
  // <why>") and returns null; an open failure is reported through
  // TESKERRFileOpen ("open <file>: <why>") and returns it, running out of
  // memory too ("open <Path>: cannot allocate memory"). Call once, before
  // any writer.
  // With LOG_OUTPUT_JOURNAL it connects to journald's socket instead, and
  // holds no directory; when that fails it is reported through
  // TESKERRFileOpen ("connect <socket>: <why>"), the file steps above run as
  // for LOG_OUTPUT_FILE, and TESKERRFileOpen is returned whatever they meet.
  [[nodiscard]] TeskError* OpenAtCreation() TESK_EXCLUDES(M);

  // Writes one record "[LEVEL][SSS]> msg" (session ids below 0 as "[-1]")
  // stamped with the caller's position. Records below Level are dropped. While
  // the volume's free space is below the configured floor, records are dropped
  // and one "Disk Full!" record is written, once per logger. With rotation on,
  // the record goes to the file that the day's name holds, and the file is
  // rotated before a record that finds it at the threshold; when the day's
  // budget is used up, records are dropped (see the top of this header). Safe
  // from any thread and any number of processes.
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
  // the file in use in the directory held: whether rotation is on, how many
  // of the day's files the directory holds, and the shift that numbers them
  // from `filenum` down. A logger that holds no directory (before
  // OpenAtCreation, or when it could not hold one) counts 0 and shifts
  // nothing. Called directly, they take no rotation lock and act on the
  // directory as it is; Print and OpenAtCreation rotate through the same
  // steps, under the rotation lock when they get it. A rename never replaces
  // an existing file: it fails instead, and still uses up its number.
  bool checkLogRotate() const;
  std::int64_t getTodayLogFileNum() const TESK_EXCLUDES(M);
  void shiftLogFiles(std::int64_t filenum) TESK_EXCLUDES(M);

  // Removes this installation's log files ("teskov.log-YYYYMMDD" and their
  // numbered copies) in the directory held whose date lies DelDay or more
  // days before today's local date. Today's files are never removed; DelDay
  // below 1, or no directory held, removes nothing. Safe from any thread.
  void DelLog();

  // Whether a log file is open now, and whether the disk-full record has been
  // written. Each takes the lock; the answer may change as soon as it returns.
  bool HasLogFile() const TESK_EXCLUDES(M);
  bool DiskFullWritten() const TESK_EXCLUDES(M);
  // Whether records go to the journal (LOG_OUTPUT_JOURNAL, and journald's
  // socket was reached at creation).
  bool WritesToJournal() const { return journal_ != nullptr; }

  // Returns once journald has read every entry sent so far, by this process
  // and those it forked, and so has learnt from the living process who sent
  // them; at most 100 ms. Returns at once when records go to a file, where
  // each record is written when it is made. The lock is held meanwhile.
  void AwaitJournal() TESK_EXCLUDES(M);

  // The full name of the log file in use, <Path>/teskov.log-YYYYMMDD: named
  // after the local date of creation, then after that of the first record
  // written on each new date (see the top of this header); empty when
  // creation ran out of memory for it. It is the name reports show; the file
  // itself is in the directory held, wherever that has moved since. It
  // changes while the program runs, so it is read through the lock; the
  // answer may change as soon as it returns.
  std::string LogFileName() const TESK_EXCLUDES(M);
  // The time whose local date names the file in use: creation's, then that of
  // the record that opened each new date's file. Read through the lock.
  std::time_t CurrentDate() const TESK_EXCLUDES(M);

  // Settings, fixed at creation and read without the lock.
  // LOG_OUTPUT_JOURNAL sends records to the journal (see WritesToJournal);
  // every other id writes the file. Records never go to standard output.
  const std::int64_t Output;
  const std::int64_t Level;  // the lowest level written
  const std::string Path;    // the log directory as given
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
  // Where a record's line goes once the day's file has been looked at.
  enum class Destination {
    kFileHeld,      // into the file held (none held: nowhere)
    kStatusRecord,  // the status record "Could not get log file(...) size" in its stead
    kNowhere,       // dropped
  };

  // The steps of a record that goes to the journal, under the lock.
  void WriteJournalRecord(std::int64_t level, std::int64_t sessionID, std::string_view msg,
                          const SourceSite& site) TESK_REQUIRES(M);
  // The steps of a record under the lock, from the date to the write.
  void WriteRecord(std::int64_t level, std::int64_t sessionID, std::string_view msg,
                   const SourceSite& site, bool belowFloor, std::uint64_t freeMB) TESK_REQUIRES(M);
  // Moves the logger to the file of the local date `day` that the reading
  // `now` falls on, as creation opens a file. False when that file did not
  // open: the file held stays, and the failure is reported once.
  bool FollowTheDate(int day, const timespec& now) TESK_REQUIRES(M);
  // Why a record's file is not the one it belongs in: the new date's file,
  // or the file under the day's name followed, did not open, or the day's
  // files cannot move on because other entries hold every number left.
  enum class Stranded { kNewDate, kDaysName, kNoNumberFree };
  // Where a line of `lineBytes` goes while the file it belongs in does not
  // open (`why`): into the file held, up to twice the threshold; past that
  // it is dropped, which is reported once for each reason.
  Destination StrandedDestination(Stranded why, std::uint64_t lineBytes) TESK_REQUIRES(M);
  // The file steps of a record with rotation on: follow the day's name when
  // it holds another file, rotate when the file has reached the threshold.
  Destination PrepareDaysFile(std::uint64_t lineBytes) TESK_REQUIRES(M);
  // Opens the day's name afresh in place of the file held, at most once a
  // second while that fails. False when it failed: the file held stays, and
  // the failure is reported once.
  bool FollowTheName() TESK_REQUIRES(M);
  // Keeps `cause` to be reported through TESKERRFileOpen once the lock is
  // given back.
  void Report(ErrorValue cause) TESK_REQUIRES(M);
  // The file steps of creation: the predefined error to report (null: none)
  // and its cause.
  std::pair<TeskError*, ErrorValue> OpenAtCreationSteps() TESK_REQUIRES(M);
  // The clocks, through the logger's hook: CLOCK_REALTIME, and
  // CLOCK_MONOTONIC in nanoseconds.
  timespec Realtime() const;
  std::int64_t MonotonicNs() const;

  // The directory held since OpenAtCreation, or null when it could not be
  // held. Set once, before any writer, and never changed after: writers read
  // it without the lock.
  std::unique_ptr<const log_internal::LogDirectory> directory_;
  // The journal's socket, when records go there. Set once, before any
  // writer, like directory_; the socket itself is used under the lock.
  std::unique_ptr<log_internal::JournalOutput> journal_ TESK_PT_GUARDED_BY(M);

  // The lock of the record: it guards the line logger, the buffer, the day's
  // file, the rotation state, the disk-full latch and the reports waiting to
  // be printed (rotations across processes take the directory lock as well).
  mutable sysio::internal::AdaptiveMutex M;
  log_internal::LineLogger logger TESK_GUARDED_BY(M);
  std::string buf TESK_GUARDED_BY(M);  // the line being written; empty between records
  const std::unique_ptr<log_internal::DayFile> file_ TESK_PT_GUARDED_BY(M);
  const std::unique_ptr<log_internal::Rotation> rotation_ TESK_PT_GUARDED_BY(M);
  bool IsDiskFull TESK_GUARDED_BY(M) = false;  // the disk-full record is written; never cleared
  // Records have been dropped because the file that they belong in does
  // not open (for this reason), and that has been reported; cleared when a
  // date's file opens or the day's name is followed.
  std::optional<Stranded> strandedDropReported_ TESK_GUARDED_BY(M);
  // Failures of this record, printed once the lock is given back.
  std::vector<ErrorValue> pendingReports_ TESK_GUARDED_BY(M);
  const ClockReader clock_;
  const std::string journalSocket_;      // where LOG_OUTPUT_JOURNAL sends
  const std::string journalIdentifier_;  // as asked for (empty: the program's name)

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

// What creating a logger with `path` would make of its log directory, making
// nothing and opening no file: null when creation would hold the directory
// (it exists, or each missing directory of it could be made), otherwise the
// cause that creation reports with TESKERRMakeDir ("mkdir <path>: <why>").
[[nodiscard]] ErrorValue JudgeLogDirectory(const std::string& path);

}  // namespace tesk
