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
                 std::int64_t disklimit)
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
      logger("") {}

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
  // Held, when a rotation is due, until the fresh file is open: other
  // processes that find the day's name missing meanwhile wait for it.
  LockedDir rotation;
  struct stat st {};
  if (::stat(LogFileName.c_str(), &st) == 0 && atThreshold(st)) {
    if (!isRotate) return nullptr;  // full and may not rotate: no file
    rotation = lockLogDir();
    // Another process may have rotated while this one waited; then the name
    // is free or holds a fresh file, and this one opens it as it is. Without
    // the lock (held by another beyond the bound) the file is opened unrotated.
    const bool stillDue =
        rotation.locked && ::stat(LogFileName.c_str(), &st) == 0 && atThreshold(st);
    if (stillDue || !rotation.dir) {
      const std::int64_t count = getTodayLogFileNum(rotation.dir);
      if (count < 1 || count >= rotateNum) return nullptr;  // day's budget used up: no file
      shiftLogFiles(rotation.dir, count);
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
