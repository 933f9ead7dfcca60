// TempDir: a fresh private directory under the system's temporary directory,
// removed with everything in it when the object goes away. Tests build their
// fixtures (installation homes, log directories, real files of real sizes) in it.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

class TempDir {
 public:
  // Throws std::runtime_error when no directory can be made.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Writes `contents` to `name` inside the directory (parents created, an
  // existing file replaced) and returns the file's path. Throws on failure.
  std::string Write(std::string_view name, std::string_view contents) const;

 private:
  std::string path_;
};

}  // namespace testsupport
