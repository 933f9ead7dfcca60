#include "teskutil/util.h"

#include <sys/statvfs.h>

namespace tesk {

std::uint64_t GetDiskAvailableSpace(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return 0;
  // f_bavail counts blocks of f_frsize bytes, the unit the volume allocates in.
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

}  // namespace tesk
