// util: small system helpers shared by the installation's modules.
//
// GetDiskAvailableSpace feeds the logger's free-space guard:
//
//   if (tesk::GetDiskAvailableSpace(dir) / ONEMB < floorMB) { ... }
//
// The descriptor form measures the volume of a directory already open, as the
// logger does for the directory it holds: no path is resolved again, so a
// rename or a link planted in the path meanwhile cannot change what is
// measured.
#pragma once

#include <cstdint>
#include <string>

namespace tesk {

// Bytes available to unprivileged users on the volume that holds `path`: the
// volume's available block count times its fragment (block) size. Returns 0
// when the volume statistics cannot be read (missing path, no permission), so a
// caller that keeps a free-space floor treats an unreadable volume as full.
// Thread-safe; makes one statvfs(2) call.
[[nodiscard]] std::uint64_t GetDiskAvailableSpace(const std::string& path);

// The same for the volume that holds the open file or directory `fd` (a
// descriptor opened with O_PATH will do): 0 when its statistics cannot be
// read (a descriptor that is not open). Thread-safe; makes one fstatvfs(2)
// call.
[[nodiscard]] std::uint64_t GetDiskAvailableSpace(int fd);

}  // namespace tesk
