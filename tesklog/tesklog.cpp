#include "tesklog/tesklog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <deque>
#include <filesystem>
#include <new>
#include <optional>
#include <system_error>
#include <vector>

#include "sysio/io.h"
#include "sysio/text.h"
#include "teskerror/teskerrordef.h"

namespace tesk {

TeskLog* gTeskLog = nullptr;
std::once_flag onceLog;

namespace {

// A signed decimal integer spanning the whole text: an optional sign, then
// digits only. Blanks, other characters and values outside 64 bits fail.
std::optional<std::int64_t> ParseInt(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string ToUpperAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// "<path>/teskov.log-YYYYMMDD" from the local date of `when`; `path` is used
// unchanged, so a trailing slash yields a doubled one.
std::string DayFileName(const std::string& path, std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return fmt::format("{}/teskov.log-{}{:02}{:02}", path, local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday);
}

// Bytes of the day's file name beyond the path: "/teskov.log-YYYYMMDD".
constexpr std::size_t kDayNameBytes = 20;

// `make()`, or an empty text when memory runs out building it (or when it
// would take more than `memory` bytes, for tests).
template <typename Make>
std::string NameOrEmpty(std::size_t need, std::size_t memory, const Make& make) noexcept {
  try {
    if (need > memory) throw std::bad_alloc();
    return make();
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

}  // namespace

namespace {

// `path` for a report: whole when the system could open it (PATH_MAX bytes
// at most), otherwise its first 256 bytes, "...", and its length in bytes.
std::string ShownPath(std::string_view path) {
  if (path.size() <= PATH_MAX) return std::string(path);
  return fmt::format("{}... ({} bytes)", path.substr(0, 256), path.size());
}

// The directory part of a file name in normalised form ("." when it has none).
std::string DirOf(std::string_view fileName) {
  const auto slash = fileName.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  std::string dir = std::filesystem::path(fileName.substr(0, slash)).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "." : dir;
}

// The directory part of `fileName` as written ("." when it has none): the
// path that opening `fileName` resolves.
std::string_view DirAsWritten(std::string_view fileName) {
  const auto slash = fileName.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : fileName.substr(0, slash);
}

// The elements of `path`, without empty ones and ".".
std::deque<std::string> PathElements(std::string_view path) {
  std::deque<std::string> elements;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view element = path.substr(0, slash);
    if (!element.empty() && element != ".") elements.emplace_back(element);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return elements;
}

// Resolves `dir` as the kernel would, element by element, and creates each
// missing directory (0777 before the mask). A symbolic link met on the way is
// followed only when root or this program's user owns it: any other owner
// could have planted it to move the log where it chooses. Returns the
// failure as "mkdir <dir>: <why>", null once the whole path is a directory.
ErrorValue MakeLogDirectory(std::string_view dir) {
  const auto failed = [&](int error) { return MakePathError("mkdir", ShownPath(dir), error); };
  constexpr int kMaxLinks = 40;  // the kernel's own bound on links in one resolution
  const uid_t self = ::geteuid();
  sysio::internal::UniqueFd at(
      ::open(dir.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) return failed(errno);
  std::string walked = dir.front() == '/' ? "" : ".";  // for the report
  std::deque<std::string> rest = PathElements(dir);
  int links = 0;
  while (!rest.empty()) {
    const std::string element = std::move(rest.front());
    rest.pop_front();
    struct stat st {};
    if (::fstatat(at.get(), element.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return failed(errno);
      if (::mkdirat(at.get(), element.c_str(), 0777) != 0 && errno != EEXIST) return failed(errno);
      if (::fstatat(at.get(), element.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
    }
    const std::string here = walked + "/" + element;
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != 0 && st.st_uid != self)
        return MakeError(fmt::format(
            "mkdir {}: {} is a symbolic link owned by uid {}, neither root nor this program's user",
            ShownPath(dir), ShownPath(here), st.st_uid));
      if (++links > kMaxLinks) return failed(ELOOP);
      std::vector<char> target(PATH_MAX + 1);
      const ssize_t n = ::readlinkat(at.get(), element.c_str(), target.data(), target.size());
      if (n < 0) return failed(errno);
      if (static_cast<std::size_t>(n) >= target.size()) return failed(ENAMETOOLONG);
      const std::string_view to(target.data(), static_cast<std::size_t>(n));
      if (!to.empty() && to.front() == '/') {
        at.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!at) return failed(errno);
        walked.clear();
      }
      std::deque<std::string> spliced = PathElements(to);
      rest.insert(rest.begin(), spliced.begin(), spliced.end());
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
    // O_NOFOLLOW: a link swapped in since the look above is not followed.
    sysio::internal::UniqueFd next(
        ::openat(at.get(), element.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return failed(errno);
    at = std::move(next);
    walked = here;
  }
  return nullptr;
}

}  // namespace

namespace log_internal {

// Every live logger, so that fork() can take all their locks first and give
// them back on both sides after it: no child starts with a logger's lock held
// by a thread it does not have. pthread_atfork handlers cannot be removed, so
// one set is registered for the whole process, and loggers come and go in the
// list under the registry's own lock.
class LoggerRegistry {
 public:
  static LoggerRegistry& Instance() {
    // Never destroyed: the fork handlers may run until the process ends.
    static LoggerRegistry* const registry = [] {
      auto* created = new LoggerRegistry;
      ::pthread_atfork(&BeforeFork, &AfterFork, &AfterFork);
      return created;
    }();
    return *registry;
  }

  void Add(TeskLog* log) TESK_EXCLUDES(mutex_) {
    sysio::internal::MutexLock lock(mutex_);
    loggers_.push_back(log);
  }

  void Remove(TeskLog* log) TESK_EXCLUDES(mutex_) {
    sysio::internal::MutexLock lock(mutex_);
    loggers_.erase(std::find(loggers_.begin(), loggers_.end(), log));
  }

 private:
  // The registry's lock, then every logger's lock in list order; given back
  // in the reverse order. A logger is only ever locked on its own otherwise,
  // and nobody takes the registry's lock while holding a logger's.
  static void BeforeFork() TESK_NO_THREAD_SAFETY_ANALYSIS {
    LoggerRegistry& registry = Instance();
    registry.mutex_.lock();
    for (TeskLog* log : registry.loggers_) log->M.lock();
  }
  static void AfterFork() TESK_NO_THREAD_SAFETY_ANALYSIS {
    LoggerRegistry& registry = Instance();
    for (auto it = registry.loggers_.rbegin(); it != registry.loggers_.rend(); ++it)
      (*it)->M.unlock();
    registry.mutex_.unlock();
  }

  sysio::internal::Mutex mutex_;
  std::vector<TeskLog*> loggers_ TESK_GUARDED_BY(mutex_);
};

std::string PrintfArg(const ErrorValue& value) {
  return value ? value->Text() : std::string(kMissingCause);
}

std::string PrintfArg(const Error& value) {
  return value.Text();
}

}  // namespace log_internal

std::int64_t GetLogLevelID(std::string_view str) {
  for (std::int64_t id = 0; id < LOG_LEVEL_MAX; ++id) {
    if (TeskLogLevelStr[id] == str) return id;
  }
  return -1;
}

std::int64_t GetLogOutputID(std::string_view str) {
  return str == "FILE" ? LOG_OUTPUT_FILE : LOG_OUTPUT_STDOUT;
}

TeskLog::TeskLog(LogConfig* conf_, std::int64_t level, std::int64_t output, std::string path,
                 std::int64_t disklimit, LogHooks hooks)
    : Output(output),
      Level(level),
      Path(std::move(path)),
      DiskLimit(disklimit),
      DelDay(conf_->DelConfig.DelDay),
      DelHour(conf_->DelConfig.DelHour),
      isRotate(ToUpperAscii(conf_->RotateConfig.YesNo) == "YES"),
      logSize(ParseInt(conf_->RotateConfig.Size).value_or(DEFAULT_LOG_MAX_SIZE)),
      rotateNum(std::min(ParseInt(conf_->RotateConfig.Num).value_or(DEFAULT_LOG_ROTATE_NUM),
                         MAX_LOG_ROTATE_NUM)),
      conf(conf_),
      logger(""),
      clock_(hooks.clock) {
  timespec now{};
  clock_(CLOCK_REALTIME, &now);
  std::string name = NameOrEmpty(Path.size() + kDayNameBytes, hooks.memoryForNames,
                                 [&] { return DayFileName(Path, now.tv_sec); });
  if (!name.empty()) {
    logDir_ = NameOrEmpty(name.size(), hooks.memoryForNames, [&] { return DirOf(name); });
  }
  named_ = !logDir_.empty();
  if (named_) {
    logBase_ = sysio::BaseName(name);
    logFileName_ = std::move(name);
  }
  currentDate_ = now.tv_sec;
  fileDay_ = logger.SetTime(now);
  log_internal::LoggerRegistry::Instance().Add(this);
}

TeskLog::~TeskLog() {
  log_internal::LoggerRegistry::Instance().Remove(this);
}

bool TeskLog::HasLogFile() const {
  sysio::internal::MutexLock lock(M);
  return static_cast<bool>(LogFile);
}

bool TeskLog::DiskFullWritten() const {
  sysio::internal::MutexLock lock(M);
  return IsDiskFull;
}

std::string TeskLog::LogFileName() const {
  sysio::internal::MutexLock lock(M);
  return logFileName_;
}

std::time_t TeskLog::CurrentDate() const {
  sysio::internal::MutexLock lock(M);
  return currentDate_;
}

ErrorValue TeskLog::WalkLogDirectory() const {
  return MakeLogDirectory(DirAsWritten(logFileName_));
}

ErrorValue TeskLog::OpenLogFile() {
  // Another account may own the log directory: a link planted under the
  // day's name must not make this process append to (or create) the file it
  // names, and a FIFO must not block it.
  sysio::Result<sysio::Opened> file =
      sysio::OpenAndStat(logFileName_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW, 0666);
  if (!file) return MakePathError("open", ShownPath(logFileName_), file.error().code);
  sysio::Opened& opened = *file;
  if (!S_ISREG(opened.status.st_mode))
    return MakeError(fmt::format("open {}: not a regular file", logFileName_));
  // O_NOFOLLOW does not stop a hard link: another name for a file that is
  // not this log's (someone else's, made where links are not protected).
  if (opened.status.st_nlink != 1)
    return MakeError(
        fmt::format("open {}: hard link count {}, not 1", logFileName_, opened.status.st_nlink));
  LogFile = std::move(opened.fd);
  fileDev_ = opened.status.st_dev;
  fileIno_ = opened.status.st_ino;
  return nullptr;
}

bool TeskLog::Holds(const struct stat& st) const {
  return LogFile && st.st_dev == fileDev_ && st.st_ino == fileIno_;
}

bool TeskLog::AtThreshold(const struct stat& st) const {
  return st.st_size / ONEMB >= logSize;
}

TeskError* TeskLog::OpenAtCreation() {
  // No writer uses the logger yet; the lock is taken so that every touch of
  // the file follows the one discipline the compiler checks.
  sysio::internal::MutexLock lock(M);
  try {
    if (named_) return OpenAtCreationSteps();
  } catch (const std::bad_alloc&) {
    LogFile.reset();  // whatever was reached, the logger ends without a file
  }
  TESKERRFileOpen->SetError(MakePathError("open", ShownPath(Path), ENOMEM));
  TESKERRFileOpen->PrintWithCaller(0);
  return TESKERRFileOpen;
}

TeskError* TeskLog::OpenAtCreationSteps() {
  // The walk comes first: a rotation at creation lists, renames and opens by
  // the directory's name too.
  if (ErrorValue cause = WalkLogDirectory()) {
    TESKERRMakeDir->SetError(std::move(cause));
    TESKERRMakeDir->PrintWithCaller(0);
    return nullptr;
  }
  struct stat st {};
  if (::stat(logFileName_.c_str(), &st) == 0 && AtThreshold(st)) {
    // Unlike a record, which writes on into the file it holds, creation with
    // rotation off opens no file that has reached the threshold.
    if (!isRotate) return nullptr;
    ErrorValue cause;
    switch (RotateDaysFile(cause)) {
      case Rotation::kBudgetUsedUp:
        return nullptr;  // no file
      case Rotation::kShifted:
        if (!cause) return nullptr;  // the fresh file is open
        TESKERRFileOpen->SetError(std::move(cause));
        TESKERRFileOpen->PrintWithCaller(0);
        return TESKERRFileOpen;
      case Rotation::kNotDue:
      case Rotation::kLockBusy:
      case Rotation::kShiftFailed:
        break;  // open the day's file as it is; a later record rotates it
    }
  }

  if (ErrorValue cause = OpenLogFile()) {
    TESKERRFileOpen->SetError(std::move(cause));
    TESKERRFileOpen->PrintWithCaller(0);
    return TESKERRFileOpen;
  }
  return nullptr;
}

bool TeskLog::FollowTheDate(int day, std::time_t when, ErrorValue& report) {
  // The name of the new date's file, made the one in use for the open; the
  // ones in use come back when it fails.
  std::string name = NameOrEmpty(0, SIZE_MAX, [&] { return DayFileName(Path, when); });
  std::string base = name.empty() ? std::string() : std::string(sysio::BaseName(name));
  ErrorValue cause;
  if (base.empty()) {
    cause = MakePathError("open", ShownPath(Path), ENOMEM);
  } else {
    std::swap(logFileName_, name);
    std::swap(logBase_, base);
    // As creation opens a file: the directory walk first, so that a link that
    // another account planted in the path is refused on every date.
    cause = WalkLogDirectory();
    if (!cause) cause = OpenLogFile();
    if (cause) {
      std::swap(logFileName_, name);
      std::swap(logBase_, base);
    }
  }
  if (cause) {
    if (!followFailed_) report = std::move(cause);
    followFailed_ = true;
    return false;
  }
  fileDay_ = day;
  currentDate_ = when;
  followFailed_ = false;
  lockBusyTries_ = 0;
  lockRetryAtNs_ = 0;
  shiftRetryAtNs_ = 0;
  return true;
}

std::pair<std::unique_ptr<TeskLog>, TeskError*> CreateTeskLog(LogConfig* conf, std::int64_t level,
                                                              std::int64_t output, std::string path,
                                                              std::int64_t disklimit,
                                                              LogHooks hooks) {
  auto log = std::make_unique<TeskLog>(conf, level, output, std::move(path), disklimit, hooks);
  TeskError* err = log->OpenAtCreation();
  return {std::move(log), err};
}

std::pair<TeskLog*, TeskError*> NewTeskLog(LogConfig* conf, std::int64_t level, std::int64_t output,
                                           std::string path, std::int64_t disklimit) {
  TeskError* err = nullptr;
  std::call_once(onceLog, [&] {
    // Published before the file steps, so the logger exists whatever they meet.
    gTeskLog = new TeskLog(conf, level, output, std::move(path), disklimit);  // never freed
    err = gTeskLog->OpenAtCreation();
  });
  return {gTeskLog, err};
}

}  // namespace tesk
