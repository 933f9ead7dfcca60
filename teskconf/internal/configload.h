// configload: the steps of OpenConfig without its run-once guard, so that
// each can be exercised on its own. Internal to teskconf.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "teskconf/teskconf.h"
#include "teskerror/teskerror.h"

namespace tesk {

// How many entries a configuration of `document` may have in any one list:
// the number of "<AGENT" in it, at most one for every 64 bytes. An estimate
// for reserving room, never a limit.
[[nodiscard]] std::size_t EntryCapacityHint(std::string_view document);

// One complete load of `path`, as OpenConfig's first call performs it, but
// into a new record that is handed back instead of gTeskConfig. Returns the
// record and null, or null and one of TESKERRCONFOpenFile,
// TESKERRCONFFileNotFound, TESKERRCONFUnmarshal with its cause attached.
// Never throws: running out of memory fails the step that needed it.
[[nodiscard]] std::pair<std::unique_ptr<TeskConfig>, TeskError*> LoadConfig(
    const std::string& path, const std::string& homeDir,
    ConfigTrust trust = ConfigTrust::kAnyWriter) noexcept;

// The document that decodes into `config`, written by the same tables that
// decode it: what is empty or 0 is left out, every entry is written, one
// element a line. For tools and tests; texts must be made of XML characters.
[[nodiscard]] std::string WriteConfig(const TeskConfig& config);

}  // namespace tesk
