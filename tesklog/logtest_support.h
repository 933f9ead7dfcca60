// Fixtures shared by the logger's tests: temporary directories with real files,
// a logger on such a directory, and a forked child, optionally inside a
// private mount namespace with a small tmpfs.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tesklog/tesklog.h"
#include "testsupport/child.h"

namespace tesk::logtest {

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/tesklog-test-XXXXXX";
    if (mkdtemp(name) != nullptr) path_ = name;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));  // an unterminated last line is kept as it is
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Writes `content` to `path`, replacing what was there.
inline bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

// Names in `dir`, sorted.
inline std::vector<std::string> ListNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline LogConfig MakeConfig(std::string yesno, std::string size, std::string num,
                            std::int64_t disklimit = 0) {
  LogConfig conf;
  conf.RotateConfig.YesNo = std::move(yesno);
  conf.RotateConfig.Size = std::move(size);
  conf.RotateConfig.Num = std::move(num);
  conf.Disklimit = disklimit;
  return conf;
}

using testsupport::RunInChild;

// Fills the volume that holds `dir` with the file `dir`/filler until at most
// `leaveBytes` remain available (0: until the volume refuses more).
inline bool FillVolume(const std::string& dir, std::uint64_t leaveBytes) {
  const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'f');
  for (;;) {
    if (leaveBytes > 0) {
      std::error_code ec;
      if (std::filesystem::space(dir, ec).available <= leaveBytes) break;
    }
    if (write(fd, block.data(), block.size()) <= 0) break;
  }
  close(fd);
  return true;
}

}  // namespace tesk::logtest
