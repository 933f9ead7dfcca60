// Reading what a program under test wrote.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The whole content of `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// `text` split at line feeds, without them; a last line without one counts.
std::vector<std::string> SplitLines(const std::string& text);

// The 1-based number of the first line of the file `path` that ends with `suffix`; 0
// when no line does or the file cannot be read.
int LineEndingWith(const std::string& path, std::string_view suffix);

// Writes `content` to `path`, replacing what was there; false on failure.
bool WriteFile(const std::string& path, const std::string& content);

// The names of the entries of `dir`, sorted; empty when it cannot be listed.
std::vector<std::string> ListNames(const std::string& dir);

// The lines of `text` that start with `prefix`, without the prefix.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix);

// Today's local date as the logger names its day's file: YYYYMMDD.
std::string Today();

// The record texts of the log file `path`, each without its stamp (what
// comes before the first ": "); empty when it cannot be read.
std::vector<std::string> LogRecords(const std::string& path);

}  // namespace testsupport
