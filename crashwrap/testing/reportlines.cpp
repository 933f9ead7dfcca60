/*
 * Cuts the handler's report, and the frame lines within a report, out of captured text.
 */
#include "crashwrap/testing/reportlines.h"

#include "testsupport/files.h"

namespace crashwrap::testprog {

std::string HandlerReport(const std::string& out) {
  const std::string begin = "handler called\n";
  const std::size_t from = out.find(begin);
  const std::size_t to = out.rfind("handler done\n");
  // The first begin marker and the last end marker are used, so a report containing the end marker
  // stays whole; the order check keeps the length below from wrapping.
  if (from == std::string::npos || to == std::string::npos || to < from) return "";
  return out.substr(from + begin.size(), to - from - begin.size());
}

std::vector<std::string> FrameLines(const std::string& report) {
  std::vector<std::string> frames;
  for (const std::string& line : testsupport::SplitLines(report)) {
    if (line.starts_with("  #")) frames.push_back(line);
  }
  return frames;
}

}  // namespace crashwrap::testprog
