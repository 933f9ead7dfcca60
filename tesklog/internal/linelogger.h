// Line stamping: turns a record text into one log line
//
//   2024/03/09 14:02:11.123456 main.cpp:88: [INFO][-1]> Started
//
// with the local date and time (microseconds), the base name and line of the
// calling statement, and a line feed unless the text already ends with one.
//
// Internal to tesklog: installed only because the logger's header holds a
// LineLogger; a program that uses the logger must not rely on it.
#pragma once

#include <fmt/format.h>
#include <time.h>

#include <cstddef>
#include <ctime>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "tesklog/sourcesite.h"

namespace tesk::log_internal {

class LineLogger {
 public:
  explicit LineLogger(std::string prefix = "") : prefix_(std::move(prefix)) {}
  // Sets the time of the lines that follow to `now` (CLOCK_REALTIME, any
  // value, the second before 1970 included) and returns its local date as
  // YYYYMMDD, from the same reading.
  int SetTime(const timespec& now);
  // Appends one stamped line "YYYY/MM/DD HH:MM:SS.uuuuuu <prefix><file>:<line>:
  // <text>" to `buf`, with the time set last. Not synchronised: the caller
  // serialises.
  void Output(std::string& buf, std::string_view text, const SourceSite& site);
  // As Output, with the text appended to `buf` by `appendText(buf)`, so that
  // it needs no string of its own.
  template <typename AppendText>
  void OutputWith(std::string& buf, const SourceSite& site, AppendText&& appendText) {
    const std::size_t text = Stamp(buf, site);
    appendText(buf);
    EndLine(buf, text);
  }
  // As Output, with the text formatted from `format` and `args` (fmt's
  // syntax) straight into `buf`.
  template <typename... Args>
  void Outputf(std::string& buf, const SourceSite& site, fmt::format_string<Args...> format,
               Args&&... args) {
    OutputWith(buf, site, [&](std::string& out) {
      fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
    });
  }

 private:
  // Appends the stamp; returns where the text starts.
  std::size_t Stamp(std::string& buf, const SourceSite& site) const;
  // A line feed unless the text from `text` on already ends with one.
  static void EndLine(std::string& buf, std::size_t text) {
    if (buf.size() == text || buf.back() != '\n') buf.push_back('\n');
  }

  std::string prefix_;
  timespec now_{};
  // The date-and-seconds part of the stamp and the date are worked out again
  // only when the second changes: records come far more often than seconds
  // pass.
  bool cached_ = false;
  std::time_t cachedSecond_ = 0;
  int cachedDate_ = 0;
  std::string cachedDateTime_;
};

}  // namespace tesk::log_internal
