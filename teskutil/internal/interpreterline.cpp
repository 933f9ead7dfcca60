#include "teskutil/internal/interpreterline.h"

#include <cerrno>

namespace tesk::internal {
namespace {

bool SpaceOrTab(char c) {
  return c == ' ' || c == '\t';
}
// What ends the interpreter's name.
bool Terminator(char c) {
  return SpaceOrTab(c) || c == '\0';
}

sysio::Error NotRunnable(const char* why) {
  return sysio::Error{ENOEXEC, std::string("has a \"#!\" line that ") + why};
}

}  // namespace

bool HasInterpreterLine(std::string_view head) {
  return head.starts_with("#!");
}

sysio::Result<InterpreterLine> ParseInterpreterLine(std::string_view head) {
  if (!HasInterpreterLine(head)) return NotRunnable("is missing");
  // The kernel's buffer: the head, zero-filled. Its line ends at the first
  // line feed before any NUL; without one, the line is the buffer but its
  // last byte.
  std::string buffer(head.substr(0, kInterpreterHeadBytes));
  buffer.resize(kInterpreterHeadBytes, '\0');
  const std::string_view whole(buffer);
  std::string_view line;
  if (const std::size_t newline = whole.substr(0, whole.find('\0')).find('\n');
      newline != std::string_view::npos) {
    line = whole.substr(2, newline - 2);
  } else {
    line = whole.substr(2, kInterpreterHeadBytes - 3);
    // An interpreter's name that reaches the end may have been cut.
    const std::size_t name = line.find_first_not_of(" \t");
    if (name == std::string_view::npos) return NotRunnable("names no interpreter");
    bool terminated = false;
    for (std::size_t i = name; i < line.size() && !terminated; ++i)
      terminated = Terminator(line[i]);
    if (!terminated) return NotRunnable("is longer than the 255 bytes the system reads");
  }
  while (!line.empty() && SpaceOrTab(line.back())) line.remove_suffix(1);
  while (!line.empty() && SpaceOrTab(line.front())) line.remove_prefix(1);
  if (line.empty() || line.front() == '\0') return NotRunnable("names no interpreter");

  std::size_t end = 0;
  while (end < line.size() && !Terminator(line[end])) ++end;
  InterpreterLine parsed{std::string(line.substr(0, end)), std::nullopt};
  if (end < line.size() && line[end] != '\0') {
    std::string_view rest = line.substr(end);
    while (!rest.empty() && SpaceOrTab(rest.front())) rest.remove_prefix(1);
    // The argument is a C string to the kernel: it ends at the first NUL.
    rest = rest.substr(0, rest.find('\0'));
    if (!rest.empty()) parsed.argument = std::string(rest);
  }
  return parsed;
}

}  // namespace tesk::internal
