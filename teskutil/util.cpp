#include "teskutil/util.h"

#include <sys/statvfs.h>

namespace tesk {
namespace {

// f_bavail counts blocks of f_frsize bytes, the unit the volume allocates in.
std::uint64_t AvailableBytes(const struct statvfs& vfs) {
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

}  // namespace

std::uint64_t GetDiskAvailableSpace(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return 0;
  return AvailableBytes(vfs);
}

std::uint64_t GetDiskAvailableSpace(int fd) {
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) != 0) return 0;
  return AvailableBytes(vfs);
}

}  // namespace tesk
