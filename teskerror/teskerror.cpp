#include "teskerror/teskerror.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string_view>

#include "stackwalk/stackwalk.h"
#include "sysio/io.h"

namespace tesk {
std::string_view BaseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

ErrorValue MakeError(std::string text) {
  return std::make_shared<const Error>(std::move(text));
}

std::string SystemErrorText(int errnum) {
  std::string text = std::strerror(errnum);  // glibc's texts are static; no race on them
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

ErrorValue MakePathError(std::string_view op, std::string_view path, int errnum) {
  return MakeError(fmt::format("{} {}: {}", op, path, SystemErrorText(errnum)));
}

TeskError::TeskError(std::string message_, ErrorCode code_)
    : code(code_), message(std::move(message_)), err(MakeError(message)) {}

void TeskError::SetError(ErrorValue baseError) {
  {
    std::lock_guard lock(errMutex);
    err.swap(baseError);
  }
  // The replaced cause is released here, outside the lock.
}

ErrorValue TeskError::GetError() const {
  std::lock_guard lock(errMutex);
  return err;
}

std::string TeskError::Text() const {
  const ErrorValue cause = GetError();
  return fmt::format("Code: {}, Message: {}, Error: {}",
                     code ? fmt::to_string(*code) : std::string("<nil>"), message,
                     cause ? cause->Text() : std::string(kMissingCause));
}

void TeskError::PrintWithCaller(int depth) const {
  const std::string text = Text();
  const auto site = stackwalk::CallerAt(depth);
  if (!site) return;
  // A level without a known source position (a stripped program) is still
  // reported: the report matters more than its stamp.
  const std::string_view file = site->file.empty() ? "???" : BaseName(site->file);
  WriteStdoutLine(fmt::format("[{}:{} {}] {}", file, site->line, BaseName(site->function), text));
}

void TeskError::Print() const {
  WriteStdoutLine(Text());
}

bool TeskError::Equal(const TeskError& other) const {
  return code == other.code && message == other.message;
}

TeskError* NewTeskError(std::string errString, ErrorCode code) {
  return new TeskError(std::move(errString), code);  // never freed, by design
}

void WriteStdoutLine(std::string_view line) {
  std::string whole(line);
  whole += '\n';
  (void)sysio::WriteAll(STDOUT_FILENO, whole);  // a closed or failing output loses the line
}

}  // namespace tesk
