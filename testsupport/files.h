// Reading what a program under test wrote.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// The whole content of `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// `text` split at line feeds, without them; a last line without one counts.
std::vector<std::string> SplitLines(const std::string& text);

// The lines of `text` that start with `prefix`, without the prefix.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix);

}  // namespace testsupport
