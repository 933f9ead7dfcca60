// elfreader: what the kernel and the dynamic linker take from an executable
// or shared object before any of its code runs — its program interpreter and
// its dynamic dependencies — read from the file with every size bounded.
//
//   tesk::internal::FileBytes bytes(fd, status.st_size);
//   sysio::Result<tesk::internal::ElfObject> object = tesk::internal::ReadElf(bytes);
//   if (!object) return Refuse(path + " " + object.error().Text());
//
// Only 64-bit little-endian x86-64 objects are read (this platform's own);
// another class or machine is reported as such. Only the program headers and
// the dynamic array are read, as the kernel and the dynamic linker do: section
// headers (whose counts cost nothing to inflate) are never looked at. Strings
// are found through the addresses that the linker would use (the PT_LOAD
// mapping), not through file offsets that could say something else. A
// malformed object is an error with a reason, never a crash, and a file built
// to cost without end costs at most kMaxReadBytes of reading.
//
// Not installed. Keeps no state: any thread may call it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sysio/result.h"

namespace tesk::internal {

// The bytes of a file, read at offsets.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The size of the file.
  [[nodiscard]] virtual std::uint64_t Size() const = 0;
  // Reads up to `length` bytes at `offset` into `into`; fewer only at the end
  // of the file. Fails with the system's error.
  [[nodiscard]] virtual sysio::Result<std::size_t> ReadAt(std::uint64_t offset, char* into,
                                                          std::size_t length) const = 0;
};

// A descriptor opened for reading (not owned), read with pread(2).
class FileBytes final : public ByteSource {
 public:
  FileBytes(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  sysio::Result<std::size_t> ReadAt(std::uint64_t offset, char* into,
                                    std::size_t length) const override;

 private:
  int fd_;
  std::uint64_t size_;
};

// Bytes in memory (not owned).
class MemoryBytes final : public ByteSource {
 public:
  explicit MemoryBytes(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  sysio::Result<std::size_t> ReadAt(std::uint64_t offset, char* into,
                                    std::size_t length) const override;

 private:
  std::string_view bytes_;
};

// What an object says about how it is to be run and linked.
struct ElfObject {
  bool executable = false;  // ET_EXEC, or ET_DYN (a position-independent program or a library)
  // PT_INTERP: the program that the kernel starts to load this one (the first
  // such header, as the kernel takes it). Absent in a static program.
  std::optional<std::string> interpreter;
  // The dynamic array's entries, in order of appearance. Each of them counts:
  // which of several the linker would take is not ours to guess. DT_RPATH is
  // left out when a DT_RUNPATH is present, as the linker then ignores it.
  std::vector<std::string> needed;   // DT_NEEDED
  std::vector<std::string> rpath;    // DT_RPATH
  std::vector<std::string> runpath;  // DT_RUNPATH
};

// The bounds of ReadElf.
inline constexpr std::size_t kMaxProgramHeaders = 1024;
inline constexpr std::size_t kMaxDynamicEntries = 65536;
inline constexpr std::size_t kMaxDynamicStrings = 1024;        // DT_NEEDED, DT_RPATH and DT_RUNPATH
inline constexpr std::size_t kMaxStringBytes = 64 * 1024;      // one string
inline constexpr std::size_t kMaxReadBytes = 4 * 1024 * 1024;  // everything read of one object

// Whether `head` (the file's first bytes) starts with the ELF magic.
[[nodiscard]] bool LooksLikeElf(std::string_view head);

// Reads `source` as an x86-64 ELF object. Errors (texts to follow the
// object's path, such as "is not a valid ELF object: its program headers lie
// outside the file"):
//   EINVAL  a well-formed ELF object of another class, byte order or machine
//           ("is a 32-bit ELF object, not x86-64");
//   ENOEXEC anything malformed, or beyond a bound above;
//   the system's error for a failed read.
[[nodiscard]] sysio::Result<ElfObject> ReadElf(const ByteSource& source);

}  // namespace tesk::internal
