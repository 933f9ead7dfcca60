// Call-site capture: the source file, line and function of the statement that
// calls a function, learnt through a defaulted argument.
//
//   void Print(std::string_view msg, SourceSite site = SourceSite::current());
//   template <typename... Args> void Printf(FormatWithSite format, const Args&... a);
//
// Both carry the position of the caller's statement, not of the function's
// own body, for the stamp of a log line (and the code fields of a journal
// entry).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tesk {

// The source file, line and function of a statement, captured at the call through a
// defaulted argument (`SourceSite site = SourceSite::current()`), the way
// std::source_location does; built on the compiler builtins so that every
// supported compiler and standard library provides it.
class SourceSite {
 public:
  static constexpr SourceSite current(const char* file = __builtin_FILE(),
                                      std::uint_least32_t line = __builtin_LINE(),
                                      const char* function = __builtin_FUNCTION()) noexcept {
    SourceSite site;
    site.file_ = file;
    site.line_ = line;
    site.function_ = function;
    return site;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  // The function's name as the compiler spells it (empty outside a function).
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  std::uint_least32_t line_ = 0;
  const char* function_ = "";
};

// A printf-style format text together with the position of the statement that
// wrote it, so that a variadic function learns its caller's position. Built
// implicitly from the format argument at the call.
struct FormatWithSite {
  std::string_view fmt;
  SourceSite site;
  FormatWithSite(const char* f, SourceSite s = SourceSite::current()) : fmt(f), site(s) {}
  FormatWithSite(std::string_view f, SourceSite s = SourceSite::current()) : fmt(f), site(s) {}
  FormatWithSite(const std::string& f, SourceSite s = SourceSite::current()) : fmt(f), site(s) {}
};

}  // namespace tesk
