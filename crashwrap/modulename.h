// How a crash report's frame line carries the path of a module: whole, with each
// backslash doubled and each newline written as a backslash and 'n', so that no path can
// split the line it stands in and every path can be read back exactly. A path without
// either character reads as it is. Internal to crashwrap: the reporter writes the form,
// the symbolizer reads it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace crashwrap {

// Puts the carried form of c into out (one or two bytes) and returns how many bytes that
// is. Async-signal-safe.
inline std::size_t EscapeModuleChar(char c, char* out) noexcept {
  if (c != '\n' && c != '\\') {
    out[0] = c;
    return 1;
  }
  out[0] = '\\';
  out[1] = c == '\n' ? 'n' : '\\';
  return 2;
}

// The path that a carried form stands for; nothing when a backslash in it starts no
// escape (the text was not written by the reporter).
inline std::optional<std::string> UnescapeModuleName(std::string_view carried) {
  std::string path;
  path.reserve(carried.size());
  for (std::size_t i = 0; i < carried.size(); ++i) {
    if (carried[i] != '\\') {
      path += carried[i];
      continue;
    }
    if (++i == carried.size()) return std::nullopt;
    if (carried[i] == 'n') {
      path += '\n';
    } else if (carried[i] == '\\') {
      path += '\\';
    } else {
      return std::nullopt;
    }
  }
  return path;
}

}  // namespace crashwrap
