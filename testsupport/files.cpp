/*
 * Loads and stores whole files for tests and picks lines out of text. The helpers that look at a
 * file's lines read it with ReadFile and cut it with SplitLines, so an unreadable file gives the
 * same answer as an empty one. No state is kept between calls.
 */
#include "testsupport/files.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testsupport {

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // An empty line between two line feeds is kept, while a closing line feed adds no line:
  // "a\n\nb\n" gives "a", "" and "b", as start then equals the size, 5.
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

int LineEndingWith(const std::string& path, std::string_view suffix) {
  const std::vector<std::string> lines = SplitLines(ReadFile(path));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].ends_with(suffix)) return static_cast<int>(i) + 1;
  }
  return 0;
}

bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

std::vector<std::string> ListNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With `ec` given, a directory that cannot be opened yields an empty range instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  for (const std::string& line : SplitLines(text)) {
    if (line.starts_with(prefix)) lines.push_back(line.substr(prefix.size()));
  }
  return lines;
}

std::string Today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char name[32];
  std::strftime(name, sizeof name, "%Y%m%d", &local);
  return name;
}

std::vector<std::string> LogRecords(const std::string& path) {
  std::vector<std::string> records;
  for (const std::string& line : SplitLines(ReadFile(path))) {
    // Only the first ": " cuts, so "x: y: z" gives "y: z"; a line without one is kept whole.
    const auto at = line.find(": ");
    records.push_back(at == std::string::npos ? line : line.substr(at + 2));
  }
  return records;
}

}  // namespace testsupport
