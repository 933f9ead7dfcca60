/*
 * Builds a log line in two steps: SetTime fixes the time, then Output appends stamp, text and line
 * end to the caller's buffer. SetTime must come first, or the stamp has no date.
 */
#include "tesklog/internal/linelogger.h"

#include <fmt/format.h>
#include <time.h>

#include <charconv>
#include <iterator>

#include "sysio/text.h"

namespace tesk::log_internal {

int LineLogger::SetTime(const timespec& now) {
  now_ = now;
  // cached_ tells an empty cache from second 0, itself a valid time; comparing with != also
  // refreshes when the clock steps back.
  if (!cached_ || now.tv_sec != cachedSecond_) {
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    cachedDateTime_ =
        fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                    local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    cachedDate_ = (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
    cachedSecond_ = now.tv_sec;
    cached_ = true;
  }
  return cachedDate_;
}

std::size_t LineLogger::Stamp(std::string& buf, const SourceSite& site) const {
  // Written out by hand: every record pays for it, under the logger's lock.
  char micros[7];
  // Filled from the right, so leading zeros stay: 1234567 ns gives 1234, written 001234.
  for (long rest = now_.tv_nsec / 1000, i = 5; i >= 0; --i, rest /= 10)
    micros[i] = static_cast<char>('0' + rest % 10);
  micros[6] = ' ';
  char line[16];
  const auto end = std::to_chars(line, line + sizeof line, site.line()).ptr;
  buf.append(cachedDateTime_).append(1, '.').append(micros, sizeof micros).append(prefix_);
  buf.append(sysio::BaseName(site.file_name())).append(1, ':').append(line, end).append(": ");
  // An offset into the whole buffer, which may already hold earlier lines.
  return buf.size();
}

void LineLogger::Output(std::string& buf, std::string_view text, const SourceSite& site) {
  const std::size_t start = Stamp(buf, site);
  buf.append(text);
  EndLine(buf, start);
}

}  // namespace tesk::log_internal
