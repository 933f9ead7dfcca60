#include "tesklog/tesklog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>
#include <system_error>

#include "sysio/io.h"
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

}  // namespace

namespace logdetail {

std::string PrintfArg(const ErrorValue& value) {
  return value ? value->Text() : std::string(kMissingCause);
}

std::string PrintfArg(const Error& value) {
  return value.Text();
}

std::string DirOf(std::string_view fileName) {
  const auto slash = fileName.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  std::string dir = std::filesystem::path(fileName.substr(0, slash)).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "." : dir;
}

}  // namespace logdetail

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
                 std::int64_t disklimit, ClockReader clock)
    : Output(output),
      Level(level),
      Path(std::move(path)),
      CurrentDate(std::time(nullptr)),
      LogFileName(DayFileName(Path, CurrentDate)),
      DiskLimit(disklimit),
      DelDay(conf_->DelConfig.DelDay),
      DelHour(conf_->DelConfig.DelHour),
      isRotate(ToUpperAscii(conf_->RotateConfig.YesNo) == "YES"),
      logSize(ParseInt(conf_->RotateConfig.Size).value_or(DEFAULT_LOG_MAX_SIZE)),
      rotateNum(std::min(ParseInt(conf_->RotateConfig.Num).value_or(DEFAULT_LOG_ROTATE_NUM),
                         MAX_LOG_ROTATE_NUM)),
      conf(conf_),
      logDir_(logdetail::DirOf(LogFileName)),
      logBase_(BaseName(LogFileName)),
      logger(""),
      clock_(clock) {}

bool TeskLog::hasLogFile() const {
  MutexLock lock(M);
  return static_cast<bool>(LogFile);
}

bool TeskLog::diskFullWritten() const {
  MutexLock lock(M);
  return IsDiskFull;
}

ErrorValue TeskLog::openLogFile() {
  LogFile.reset();
  // Another account may own the log directory: a link planted under the
  // day's name must not make this process append to (or create) the file it
  // names, and a FIFO must not block it.
  sysio::Opened opened =
      sysio::OpenNonBlocking(LogFileName.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW, 0666);
  if (opened.error != 0) return MakePathError("open", LogFileName, opened.error);
  if (!S_ISREG(opened.status.st_mode))
    return MakeError(fmt::format("open {}: not a regular file", LogFileName));
  // O_NOFOLLOW does not stop a hard link: another name for a file that is
  // not this log's (someone else's, made where links are not protected).
  if (opened.status.st_nlink != 1)
    return MakeError(
        fmt::format("open {}: hard link count {}, not 1", LogFileName, opened.status.st_nlink));
  LogFile = std::move(opened.fd);
  fileDev_ = opened.status.st_dev;
  fileIno_ = opened.status.st_ino;
  return nullptr;
}

bool TeskLog::holds(const struct stat& st) const {
  return LogFile && st.st_dev == fileDev_ && st.st_ino == fileIno_;
}

bool TeskLog::atThreshold(const struct stat& st) const {
  return st.st_size / ONEMB >= logSize;
}

TeskError* TeskLog::OpenAtCreation() {
  // No writer uses the logger yet; the lock is taken so that every touch of
  // the file follows the one discipline the compiler checks.
  MutexLock lock(M);
  struct stat st {};
  if (::stat(LogFileName.c_str(), &st) == 0 && atThreshold(st)) {
    // Unlike a record, which writes on into the file it holds, creation with
    // rotation off opens no file that has reached the threshold.
    if (!isRotate) return nullptr;
    ErrorValue cause;
    switch (rotateDaysFile(cause)) {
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

  std::error_code ec;
  std::filesystem::create_directories(logDir_, ec);  // 0777 before the mask
  if (ec) {
    TESKERRMakeDir->SetError(MakePathError("mkdir", logDir_, ec.value()));
    TESKERRMakeDir->PrintWithCaller(0);
    return nullptr;
  }
  if (ErrorValue cause = openLogFile()) {
    TESKERRFileOpen->SetError(std::move(cause));
    TESKERRFileOpen->PrintWithCaller(0);
    return TESKERRFileOpen;
  }
  return nullptr;
}

std::pair<std::unique_ptr<TeskLog>, TeskError*> CreateTeskLog(LogConfig* conf, std::int64_t level,
                                                              std::int64_t output, std::string path,
                                                              std::int64_t disklimit) {
  auto log = std::make_unique<TeskLog>(conf, level, output, std::move(path), disklimit);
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
