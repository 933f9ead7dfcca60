// util: small system helpers shared by the installation's modules.
//
// GetDiskAvailableSpace feeds the logger's free-space guard:
//
//   if (tesk::GetDiskAvailableSpace(dir) / ONEMB < floorMB) { ... }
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

}  // namespace tesk
