#include "tesklog/tesklog.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <optional>
#include <system_error>
#include <vector>

#include "sysio/decimal.h"
#include "teskerror/teskerrordef.h"
#include "tesklog/internal/dayfile.h"
#include "tesklog/internal/journal.h"
#include "tesklog/internal/logdirectory.h"
#include "tesklog/internal/rotation.h"

namespace tesk {

using log_internal::DayFileName;
using log_internal::OpenFailureText;
using log_internal::ShownPath;

TeskLog* gTeskLog = nullptr;
std::once_flag onceLog;

namespace {

// A rotation setting: a signed decimal integer spanning the whole text, or
// `fallback` for any other text (blanks, other characters, beyond 64 bits).
std::int64_t SettingOr(std::string_view text, std::int64_t fallback) {
  const sysio::Result<std::int64_t> value = sysio::ParseDecimal<std::int64_t>(text);
  return value ? *value : fallback;
}

std::string ToUpperAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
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

// The day's file of the creation time, named after its local date.
std::unique_ptr<log_internal::DayFile> FirstDayFile(const std::string& path,
                                                    const LogHooks& hooks) {
  timespec now{};
  hooks.clock(CLOCK_REALTIME, &now);
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  const int day = (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
  return std::make_unique<log_internal::DayFile>(
      NameOrEmpty(path.size() + kDayNameBytes, hooks.memoryForNames,
                  [&] { return DayFileName(path, now.tv_sec); }),
      day, now.tv_sec);
}

// The directory part of `fileName` as written ("." when it has none): the
// path that opening `fileName` would resolve.
std::string_view DirAsWritten(std::string_view fileName) {
  const auto slash = fileName.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : fileName.substr(0, slash);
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
      ::pthread_atfork(&BeforeFork, &AfterFork, &AfterForkInChild);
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
  // As AfterFork; a child also starts with no journal records lost, which
  // are its parent's to report.
  static void AfterForkInChild() TESK_NO_THREAD_SAFETY_ANALYSIS {
    for (TeskLog* log : Instance().loggers_) {
      if (log->journal_) log->journal_->ForgetInChild();
    }
    AfterFork();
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
  if (str == "FILE") return LOG_OUTPUT_FILE;
  if (str == "JOURNAL") return LOG_OUTPUT_JOURNAL;
  return LOG_OUTPUT_STDOUT;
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
      logSize(SettingOr(conf_->RotateConfig.Size, DEFAULT_LOG_MAX_SIZE)),
      rotateNum(
          std::min(SettingOr(conf_->RotateConfig.Num, DEFAULT_LOG_ROTATE_NUM), MAX_LOG_ROTATE_NUM)),
      conf(conf_),
      logger(""),
      file_(FirstDayFile(Path, hooks)),
      rotation_(std::make_unique<log_internal::Rotation>(logSize, rotateNum)),
      clock_(hooks.clock),
      journalSocket_(std::move(hooks.journalSocket)),
      journalIdentifier_(std::move(hooks.journalIdentifier)) {
  log_internal::LoggerRegistry::Instance().Add(this);
}

TeskLog::~TeskLog() {
  log_internal::LoggerRegistry::Instance().Remove(this);
}

bool TeskLog::HasLogFile() const {
  sysio::internal::MutexLock lock(M);
  return file_->IsOpen();
}

bool TeskLog::DiskFullWritten() const {
  sysio::internal::MutexLock lock(M);
  return IsDiskFull;
}

std::string TeskLog::LogFileName() const {
  sysio::internal::MutexLock lock(M);
  return file_->Name();
}

std::time_t TeskLog::CurrentDate() const {
  sysio::internal::MutexLock lock(M);
  return file_->When();
}

timespec TeskLog::Realtime() const {
  timespec now{};
  clock_(CLOCK_REALTIME, &now);
  return now;
}

std::int64_t TeskLog::MonotonicNs() const {
  timespec now{};
  clock_(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void TeskLog::AwaitJournal() {
  sysio::internal::MutexLock lock(M);
  if (journal_) journal_->AwaitTakenIn();
}

TeskError* TeskLog::OpenAtCreation() {
  TeskError* journalFailure = nullptr;
  if (Output == LOG_OUTPUT_JOURNAL) {
    const std::string identifier = journalIdentifier_.empty()
                                       ? log_internal::JournalIdentifier(program_invocation_name)
                                       : journalIdentifier_;
    sysio::Result<std::unique_ptr<log_internal::JournalOutput>> journal =
        log_internal::JournalOutput::Open(journalSocket_, identifier);
    if (journal) {
      sysio::internal::MutexLock lock(M);
      journal_ = std::move(*journal);
      return nullptr;
    }
    // No journal to write to: reported as a failed open, once, and the
    // records go to the day's file instead.
    TESKERRFileOpen->SetErrorAndPrint(
        MakePathError("connect", ShownPath(journalSocket_), journal.error().code), 0);
    journalFailure = TESKERRFileOpen;
  }
  std::pair<TeskError*, ErrorValue> failure;
  {
    // No writer uses the logger yet; the lock is taken so that every touch of
    // the file follows the one discipline the compiler checks.
    sysio::internal::MutexLock lock(M);
    try {
      failure = OpenAtCreationSteps();
    } catch (const std::bad_alloc&) {
      (void)file_->Release();  // whatever was reached, the logger ends without a file
      directory_.reset();
      failure = {TESKERRFileOpen, MakePathError("open", ShownPath(Path), ENOMEM)};
    }
  }
  // Reported once the lock is given back, as every report of the logger.
  auto [error, cause] = std::move(failure);
  if (error == nullptr) return journalFailure;
  error->SetErrorAndPrint(std::move(cause), 0);
  return error == TESKERRFileOpen ? error : journalFailure;
}

std::pair<TeskError*, ErrorValue> TeskLog::OpenAtCreationSteps() {
  if (file_->Name().empty())  // the constructor ran out of memory for the names
    return {TESKERRFileOpen, MakePathError("open", ShownPath(Path), ENOMEM)};
  // The directory comes first: everything after, rotation included, works
  // on the directory held.
  const std::string_view dir = DirAsWritten(file_->Name());
  sysio::Result<log_internal::LogDirectory> held = log_internal::LogDirectory::Hold(dir);
  if (!held) {
    return {TESKERRMakeDir,
            MakeError(fmt::format("mkdir {}: {}", ShownPath(dir), held.error().Text()))};
  }
  directory_ = std::make_unique<const log_internal::LogDirectory>(std::move(*held));

  const sysio::Result<struct stat> found = directory_->Status(file_->Base());
  if (found && rotation_->Due(found->st_size)) {
    // Unlike a record, which writes on into the file it holds, creation with
    // rotation off opens no file that has reached the threshold.
    if (!isRotate) return {};
    sysio::Result<log_internal::Rotated> rotated =
        rotation_->Rotate(*directory_, *file_, found->st_size, 0, MonotonicNs());
    if (!rotated)
      return {TESKERRFileOpen, MakeError(OpenFailureText(file_->Name(), rotated.error()))};
    switch (*rotated) {
      case log_internal::Rotated::kFresh:
        return {};
      case log_internal::Rotated::kBudgetUsedUp:
        return {};  // no file
      case log_internal::Rotated::kLater:
      case log_internal::Rotated::kByAnother:
      case log_internal::Rotated::kNoNumberFree:
        break;  // open the day's file as it is; a later record rotates it
    }
  }
  if (const sysio::Result<void> opened = file_->Open(*directory_); !opened)
    return {TESKERRFileOpen, MakeError(OpenFailureText(file_->Name(), opened.error()))};
  return {};
}

std::pair<std::unique_ptr<TeskLog>, TeskError*> CreateTeskLog(LogConfig* conf, std::int64_t level,
                                                              std::int64_t output, std::string path,
                                                              std::int64_t disklimit,
                                                              LogHooks hooks) {
  auto log = std::make_unique<TeskLog>(conf, level, output, std::move(path), disklimit, hooks);
  TeskError* err = log->OpenAtCreation();
  return {std::move(log), err};
}

ErrorValue JudgeLogDirectory(const std::string& path) {
  const std::string dir(DirAsWritten(DayFileName(path, std::time(nullptr))));
  if (const sysio::Result<void> judged = log_internal::LogDirectory::Judge(dir); !judged)
    return MakeError(fmt::format("mkdir {}: {}", ShownPath(dir), judged.error().Text()));
  return nullptr;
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
