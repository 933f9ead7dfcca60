// DirHandle: owns an open directory stream (opendir) and closes it when it
// goes out of scope.
#pragma once

#include <dirent.h>

#include <utility>

namespace sysio {

class DirHandle {
 public:
  DirHandle() = default;
  // Opens `path` for listing; check with operator bool, errno says why not.
  explicit DirHandle(const char* path) : dir_(::opendir(path)) {}
  DirHandle(DirHandle&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
  DirHandle& operator=(DirHandle&& other) noexcept {
    if (this != &other) {
      Close();
      dir_ = std::exchange(other.dir_, nullptr);
    }
    return *this;
  }
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  ~DirHandle() { Close(); }

  explicit operator bool() const { return dir_ != nullptr; }
  DIR* get() const { return dir_; }
  // The next entry, or null at the end (or on a read error, with errno set).
  dirent* Next() const { return ::readdir(dir_); }

 private:
  void Close() {
    if (dir_ != nullptr) ::closedir(dir_);
    dir_ = nullptr;
  }
  DIR* dir_ = nullptr;
};

}  // namespace sysio
