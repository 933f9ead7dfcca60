// configload: the steps of OpenConfig without its run-once guard, so that
// each can be exercised on its own. Internal to teskconf.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "teskconf/teskconf.h"
#include "teskerror/teskerror.h"

namespace tesk {

// What ReadUpTo delivered: the bytes read, and the errno of a failed read
// request (0 when none failed).
struct ReadResult {
  std::string bytes;
  int error = 0;
};

// Reads from `fd` until `size` bytes have arrived, the end of the file is
// reached or a read request fails; short reads are continued. At least one
// read request is always made, also for `size` 0, so that a descriptor that
// cannot be read at all (a directory) reports its error.
[[nodiscard]] ReadResult ReadUpTo(int fd, std::size_t size);

// One complete load of `path`, as OpenConfig's first call performs it, but
// into a new record that is handed back instead of gTeskConfig. Returns the
// record and null, or null and one of TESKERRCONFOpenFile,
// TESKERRCONFFileNotFound, TESKERRCONFUnmarshal with its cause attached.
// Never throws: running out of memory fails the step that needed it.
[[nodiscard]] std::pair<std::unique_ptr<TeskConfig>, TeskError*> LoadConfig(
    const std::string& path, const std::string& homeDir) noexcept;

}  // namespace tesk
