#include "teskerror/teskerror.h"

#include <fmt/format.h>
#include <unistd.h>

#include <string_view>

#include "stackwalk/stackwalk.h"
#include "sysio/io.h"
#include "sysio/text.h"

namespace tesk {

ErrorValue MakeError(std::string text) {
  return std::make_shared<const Error>(std::move(text));
}

ErrorValue MakePathError(std::string_view op, std::string_view path, int errnum) {
  return MakeError(fmt::format("{} {}: {}", op, path, sysio::SystemErrorText(errnum)));
}

TeskError::TeskError(std::string message_, ErrorCode code_)
    : code(code_), message(std::move(message_)), err(MakeError(message)) {}

void TeskError::SetError(ErrorValue baseError) {
  {
    sysio::internal::MutexLock lock(errMutex);
    err.swap(baseError);
  }
  // The replaced cause is released here, outside the lock.
}

ErrorValue TeskError::GetError() const {
  sysio::internal::MutexLock lock(errMutex);
  return err;
}

std::string TeskError::TextWith(const ErrorValue& cause) const {
  return fmt::format("Code: {}, Message: {}, Error: {}",
                     code ? fmt::to_string(*code) : std::string("<nil>"), message,
                     cause ? cause->Text() : std::string(kMissingCause));
}

namespace {

// The inline report operations of teskerror.h: each is inlined into its
// caller, where it is a level of the walk only when the caller has debug
// information. Never counting them keeps depth 1 at the caller's statement.
constexpr std::string_view kReportOperations[] = {"tesk::TeskError::PrintWithCaller",
                                                  "tesk::TeskError::SetErrorAndPrint"};

}  // namespace

[[gnu::noinline]] void TeskError::PrintWithCaller(int depth, Report report) const {
  const std::string text = report.cause != nullptr ? TextWith(*report.cause) : Text();
  const auto site = stackwalk::CallerAt(depth, kReportOperations);
  if (!site) return;
  // A level without a known source position (a stripped program) is still
  // reported: the report matters more than its stamp.
  const std::string_view file = site->file.empty() ? "???" : sysio::BaseName(site->file);
  // A closed or failing output loses the report: it has nowhere else to go.
  (void)sysio::WriteLine(STDOUT_FILENO, fmt::format("[{}:{} {}] {}", file, site->line,
                                                    sysio::BaseName(site->function), text));
}

void TeskError::Print() const {
  (void)sysio::WriteLine(STDOUT_FILENO, Text());  // as PrintWithCaller
}

bool TeskError::Equal(const TeskError& other) const {
  return code == other.code && message == other.message;
}

TeskError* NewTeskError(std::string errString, ErrorCode code) {
  return new TeskError(std::move(errString), code);  // never freed, by design
}

}  // namespace tesk
