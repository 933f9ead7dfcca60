/*
 * One clock reading supplies both the cached seconds text and the microseconds, so the two parts
 * of a stamp belong to the same instant.
 */
#include "tesklog/linelogger.h"

#include <fmt/format.h>
#include <time.h>

#include <iterator>

#include "teskerror/teskerror.h"

namespace tesk {

void LineLogger::Output(std::string& buf, std::string_view text, const SourceSite& site) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Testing for inequality also refreshes the text when the clock is set back.
  if (now.tv_sec != cachedSecond_) {
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    cachedDateTime_ =
        fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                    local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    cachedSecond_ = now.tv_sec;
  }
  // Truncated, not rounded: 1999 ns gives .000001.
  fmt::format_to(std::back_inserter(buf), "{}.{:06} {}{}:{}: {}", cachedDateTime_,
                 now.tv_nsec / 1000, prefix_, BaseName(site.file_name()), site.line(), text);
  // The empty test comes first because back() on an empty view is undefined.
  if (text.empty() || text.back() != '\n') buf.push_back('\n');
}

}  // namespace tesk
