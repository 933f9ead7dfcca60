// interpreterline: the "#!" line that makes the kernel run a file through an
// interpreter, read exactly as the kernel reads it.
//
//   sysio::Result<tesk::internal::InterpreterLine> line =
//       tesk::internal::ParseInterpreterLine(head);  // the file's first bytes
//   // line->interpreter, line->argument
//
// The kernel looks at no more than the first kInterpreterHeadBytes bytes of a
// file: a line without end is cut there, and a name cut so is refused, as the
// kernel refuses it. Not installed; keeps no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "sysio/result.h"

namespace tesk::internal {

// How much of a file the kernel reads to decide how to run it.
inline constexpr std::size_t kInterpreterHeadBytes = 256;

struct InterpreterLine {
  std::string interpreter;              // a path, relative ones to the working directory
  std::optional<std::string> argument;  // the rest of the line, as one argument
};

// Whether `head` starts with "#!".
[[nodiscard]] bool HasInterpreterLine(std::string_view head);

// The interpreter and its optional argument named by the "#!" line at the
// start of `head` (only its first kInterpreterHeadBytes bytes count; a shorter
// head is the whole file). Fails with ENOEXEC and a reason to follow the
// file's path ("has a \"#!\" line that names no interpreter") where the
// kernel would not run the file.
[[nodiscard]] sysio::Result<InterpreterLine> ParseInterpreterLine(std::string_view head);

}  // namespace tesk::internal
