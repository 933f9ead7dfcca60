// Reads arbitrary bytes as the start of a program: as an ELF object and as a
// "#!" line. Any crash, sanitizer report or broken guarantee below is a fault.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "teskutil/internal/elfreader.h"
#include "teskutil/internal/interpreterline.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  namespace internal = tesk::internal;

  const sysio::Result<internal::ElfObject> elf = internal::ReadElf(internal::MemoryBytes(bytes));
  if (elf) {
    // What was read is within the bounds that a reader promises.
    const std::size_t names = elf->needed.size() + elf->rpath.size() + elf->runpath.size();
    if (names > internal::kMaxDynamicStrings) std::abort();
    if (elf->interpreter && elf->interpreter->size() >= 4096) std::abort();
  } else if (elf.error().Text().empty() ||
             (elf.error().code != ENOEXEC && elf.error().code != EINVAL)) {
    std::abort();  // a failure always says why, and only as the header says
  }

  const sysio::Result<internal::InterpreterLine> line = internal::ParseInterpreterLine(bytes);
  if (line) {
    // Only the kernel's buffer counts, and a name never holds a separator.
    if (line->interpreter.empty() ||
        line->interpreter.size() + (line->argument ? line->argument->size() : 0) >=
            internal::kInterpreterHeadBytes ||
        line->interpreter.find_first_of(" \t\n") != std::string::npos)
      std::abort();
  } else if (line.error().Text().empty()) {
    std::abort();
  }
  return 0;
}
