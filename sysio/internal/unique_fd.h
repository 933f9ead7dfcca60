// UniqueFd: owns one file descriptor and closes it when it goes out of scope,
// so every early return closes what was opened.
//
// Header-only and free of the product's modules, so that every layer (the
// crash wrapper's child-side code included) can hold descriptors with it.
//
// Internal to teskov: installed only because the logger's header holds its
// file with it; a program that uses the modules must not rely on it. Every
// layer of this tree may.
#pragma once

#include <unistd.h>

#include <utility>

namespace sysio::internal {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes the returned descriptor.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and takes `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace sysio::internal
