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
// logger's creation and never renamed by the process running past midnight.
// Each line reads
//
//   2024/03/09 14:02:11.123456 loader.cpp:88: [INFO][-1]> Started
//
// with the base name and line of the statement that called Print or Printf.
// Rotation by size (logrotate.cpp) renames the day's files to numbered copies
// (.01 the newest) within a per-day budget of files; a free-space floor stops
// writing before the volume fills up. Records go to the file only, never to
// standard output. Writing (logoutput.cpp) never reports a failure to the
// caller: a record that cannot be written is dropped.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/printf.h>

#include "sysio/dir.h"
#include "sysio/unique_fd.h"
#include "teskconf/teskconf.h"
#include "teskerror/teskerror.h"

namespace tesk {

inline constexpr std::int64_t DEFAULT_LOG_MAX_SIZE = 30;  // MB, when the size text does not parse
inline constexpr std::int64_t DEFAULT_LOG_ROTATE_NUM =
    10;  // files per day, when the number text does not parse
inline constexpr std::int64_t MAX_LOG_ROTATE_NUM = 99;  // upper cap of the files per day

inline constexpr std::int64_t LOG_LEVEL_DEBUG2 = 0;
inline constexpr std::int64_t LOG_LEVEL_DEBUG1 = 1;
inline constexpr std::int64_t LOG_LEVEL_DEBUG = 2;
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

// The source file and line of a statement, captured at the call through a
// defaulted argument (`SourceSite site = SourceSite::current()`), the way
// std::source_location does; built on the compiler builtins so that every
// supported compiler and standard library provides it.
class SourceSite {
 public:
  static constexpr SourceSite current(const char* file = __builtin_FILE(),
                                      std::uint_least32_t line = __builtin_LINE()) noexcept {
    SourceSite site;
    site.file_ = file;
    site.line_ = line;
    return site;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  std::uint_least32_t line_ = 0;
};

// Stamps lines: "YYYY/MM/DD HH:MM:SS.uuuuuu <prefix><file>:<line>: <text>" with
// the local date and time, the base name of the call site's source file and its
// line, and a line feed unless the text already ends with one.
class LineLogger {
 public:
  explicit LineLogger(std::string prefix = "") : prefix_(std::move(prefix)) {}
  // Appends one stamped line to `buf`. Not synchronised: the caller serialises.
  void Output(std::string& buf, std::string_view text, const SourceSite& site);

 private:
  std::string prefix_;
  // The date-and-seconds part of the stamp is reformatted only when the second
  // changes: records come far more often than seconds pass.
  std::time_t cachedSecond_ = -1;
  std::string cachedDateTime_;
};

// A printf-style format text together with the position of the statement that
// wrote it, so that Printf learns its caller's position through its variadic
// arguments. Built implicitly from the format argument at the call.
struct FormatWithSite {
  std::string_view fmt;
  SourceSite site;
  FormatWithSite(const char* f, SourceSite s = SourceSite::current()) : fmt(f), site(s) {}
  FormatWithSite(std::string_view f, SourceSite s = SourceSite::current()) : fmt(f), site(s) {}
  FormatWithSite(const std::string& f, SourceSite s = SourceSite::current()) : fmt(f), site(s) {}
};

namespace logdetail {

// Printf arguments pass through unchanged, except error values, which print
// their text for "%s" (an absent one as the missing-operand marker).
template <typename T>
const T& PrintfArg(const T& value) {
  return value;
}
std::string PrintfArg(const ErrorValue& value);
std::string PrintfArg(const Error& value);

// fmt::sprintf, except that a format that does not fit its arguments yields
// the format text followed by " %!(BADFORMAT <reason>)" instead of throwing.
// fmt checks every conversion against the argument's type, so no format can
// make it read or write memory that is not the argument's.
template <typename... Args>
std::string SafeSprintf(std::string_view format, const Args&... args) {
  try {
    return fmt::sprintf(format, PrintfArg(args)...);
  } catch (const fmt::format_error& e) {
    return fmt::format("{} %!(BADFORMAT {})", format, e.what());
  }
}

// The directory part of a file name in normalised form ("." when it has
// none) and its last element.
std::string DirOf(std::string_view fileName);
std::string_view BaseOf(std::string_view fileName);

}  // namespace logdetail

// A mutex that spins before it sleeps. A record holds the lock for one short
// system call; parking and waking a thread on every handover would cost more
// than the work the lock protects when several threads log at once.
class AdaptiveMutex {
 public:
  void lock() {
    for (int spins = 0; !try_lock(); ++spins) {
      if (spins < kSpins) {
        CpuRelax();
      } else {
        locked_.wait(true, std::memory_order_relaxed);
      }
    }
  }
  bool try_lock() {
    return !locked_.load(std::memory_order_relaxed) &&
           !locked_.exchange(true, std::memory_order_acquire);
  }
  void unlock() {
    locked_.store(false, std::memory_order_release);
    locked_.notify_one();
  }

 private:
  static constexpr int kSpins = 1000;  // a few microseconds: one record's system call
  static void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  std::atomic<bool> locked_{false};
};

class TeskLog {
 public:
  // Steps of creation that cannot fail: the settings read from `conf`
  // (rotation switch, threshold, per-day budget, deletion period), the creation
  // time and the file name. No file is touched; OpenAtCreation does that.
  // `conf` must point to a log section that outlives the logger.
  TeskLog(LogConfig* conf, std::int64_t level, std::int64_t output, std::string path,
          std::int64_t disklimit);
  TeskLog(const TeskLog&) = delete;
  TeskLog& operator=(const TeskLog&) = delete;

  // The file steps of creation: when today's file is already at the threshold,
  // rotate it (or give up without a file when rotation is off or the day's
  // budget is used up); then create the directory (0777 before the mask) and
  // open the file for appending (0666 before the mask, close-on-exec, never
  // truncated). A directory failure is reported on standard output through
  // TESKERRMakeDir and returns null; an open failure is reported through
  // TESKERRFileOpen and returns it. Call once, before any writer.
  TeskError* OpenAtCreation();

  // Writes one record "[LEVEL][SSS]> msg" (session ids below 0 as "[-1]")
  // stamped with the caller's position. Records below Level are dropped. While
  // the volume's free space is below the configured floor, records are dropped
  // and one "Disk Full!" record is written, once per logger. With rotation on,
  // the file is rotated before a record that finds it at the threshold; when
  // the day's budget is used up, records are dropped. Safe from any thread.
  void Print(std::int64_t level, std::int64_t sessionID, std::string_view msg,
             SourceSite site = SourceSite::current());

  // As Print, with the message formatted printf-style ("%s", "%d", ...) from
  // `a`; the message is formatted before the level test.
  template <typename... Args>
  void Printf(std::int64_t level, std::int64_t sessionID, FormatWithSite format, const Args&... a) {
    const std::string msg = logdetail::SafeSprintf(format.fmt, a...);
    Print(level, sessionID, msg, format.site);
  }

  // Rotation steps; callers hold M once the logger is shared (logrotate.cpp).
  bool checkLogRotate() const;
  std::int64_t getTodayLogFileNum() const;
  void shiftLogFiles(std::int64_t filenum);

  // Removes this installation's log files ("teskov.log-YYYYMMDD" and their
  // numbered copies) in the log directory whose date lies DelDay or more days
  // before today's local date. Today's files are never removed; DelDay below 1
  // removes nothing. Safe from any thread.
  void DelLog();

  // Settings, fixed at creation and read without the lock.
  LineLogger logger;  // guarded by M
  std::int64_t Output;
  std::int64_t Level;
  std::string Path;
  std::string LogFileName;
  sysio::UniqueFd LogFile;  // guarded by M
  std::int64_t DiskLimit;
  std::int64_t DelDay;
  std::int64_t DelHour;
  bool isRotate = false;
  std::int64_t logSize = DEFAULT_LOG_MAX_SIZE;
  std::int64_t rotateNum = DEFAULT_LOG_ROTATE_NUM;
  std::string buf;  // guarded by M
  std::time_t CurrentDate;
  LogConfig* conf;
  bool IsDiskFull = false;  // guarded by M
  AdaptiveMutex M;

 private:
  // What a record does once the file has been checked (rotation on).
  enum class FileStep { kWrite, kDrop, kStatusRecord, kReopenFailed };

  // The log directory, opened for a rotation and locked (flock, exclusive)
  // against every process that rotates in it. `dir` is empty when the
  // directory cannot be opened; `locked` is false only when another holder
  // kept the lock beyond the wait's bound.
  struct LockedDir {
    sysio::DirHandle dir;
    bool locked = false;
  };
  LockedDir lockLogDir() const;

  // Stamps `text` into buf, appends buf to the open file, if any, and empties
  // buf. The caller holds M.
  void writeLine(std::string_view text, const SourceSite& site);
  // Opens LogFileName read-write, created when missing, appending,
  // close-on-exec, 0666 before the mask, refusing a symbolic link as its last
  // element and anything but a regular file, never blocking on a FIFO. Stores
  // the handle and the file's identity (none on failure) and returns the
  // failure as an error value ("open <file>: too many levels of symbolic
  // links", "open <file>: not a regular file", ...), null on success.
  [[nodiscard]] ErrorValue openLogFile();
  // True when the open file is the one `st` describes.
  bool holds(const struct stat& st) const;
  bool atThreshold(const struct stat& st) const;
  // The file steps of a record with rotation on (the caller holds M): follow
  // the day's file when another process has rotated it, rotate it when it has
  // reached the threshold. On kReopenFailed `cause` says why.
  FileStep prepareLogFile(ErrorValue& cause);
  FileStep rotateLogFile(ErrorValue& cause);
  // The rotation steps on a directory the caller has opened (and may hold
  // locked): listing and renames address that one directory.
  std::int64_t getTodayLogFileNum(const sysio::DirHandle& dir) const;
  void shiftLogFiles(const sysio::DirHandle& dir, std::int64_t filenum);

  // Derived from LogFileName at creation: its directory in normalised form
  // and its last element (the day's base name).
  std::string logDir_;
  std::string logBase_;
  // Device and inode of the open file, kept from its open. Guarded by M.
  dev_t fileDev_ = 0;
  ino_t fileIno_ = 0;
};

// The process-wide logger: null until NewTeskLog's first call, then the same
// record for the life of the process.
extern TeskLog* gTeskLog;
extern std::once_flag onceLog;

// Creates gTeskLog once (the constructor, then OpenAtCreation) and returns it
// with that creation's error result. Later calls ignore their arguments and
// return the same logger and null. The logger is never null; it may have no
// open file, and then drops its records.
std::pair<TeskLog*, TeskError*> NewTeskLog(LogConfig* conf, std::int64_t level, std::int64_t output,
                                           std::string path, std::int64_t disklimit);

// Creation on a caller-owned record: the same steps NewTeskLog runs for
// gTeskLog, for programs and tests that need a logger of their own.
std::pair<std::unique_ptr<TeskLog>, TeskError*> CreateTeskLog(LogConfig* conf, std::int64_t level,
                                                              std::int64_t output, std::string path,
                                                              std::int64_t disklimit);

}  // namespace tesk
