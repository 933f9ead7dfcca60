// printf-style formatting for Printf that cannot be misused: every conversion
// is checked against its argument's type, error values print their text for
// "%s", and a format that does not fit its arguments is kept as written and
// marked instead of throwing or reading memory that is not an argument's.
//
// Internal to tesklog: installed only because TeskLog::Printf, a template,
// formats with it in the logger's header; a program that uses the logger must
// not rely on it.
#pragma once

#include <fmt/printf.h>

#include <string>
#include <string_view>

#include "teskerror/teskerror.h"

namespace tesk::log_internal {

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
template <typename... Args>
std::string SafeSprintf(std::string_view format, const Args&... args) {
  try {
    return fmt::sprintf(format, PrintfArg(args)...);
  } catch (const fmt::format_error& e) {
    return fmt::format("{} %!(BADFORMAT {})", format, e.what());
  }
}

}  // namespace tesk::log_internal
