// LoadedRange: the addresses that one loaded module's segments occupy, as the
// crash reporter records them at start and the symbolizer finds them again.
// Internal to crashwrap. Async-signal-safe: it only reads the program headers.
#pragma once

#include <link.h>

#include <cstdint>

namespace crashwrap {

struct AddressRange {
  std::uintptr_t begin = UINTPTR_MAX;
  std::uintptr_t end = 0;  // one past the last byte; begin >= end means no segment
};

// The span from the lowest to the highest loaded (PT_LOAD) segment of `info`.
inline AddressRange LoadedRange(const dl_phdr_info& info) noexcept {
  AddressRange range;
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info.dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const std::uintptr_t from = info.dlpi_addr + ph.p_vaddr;
    if (from < range.begin) range.begin = from;
    if (from + ph.p_memsz > range.end) range.end = from + ph.p_memsz;
  }
  return range;
}

}  // namespace crashwrap
