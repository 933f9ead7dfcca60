/*
 * Turns the bytes of a ByteSource into an ElfObject, or into an error that says why not. ReadElf
 * checks the header, then the program headers, and only then follows addresses: Map turns an
 * address into a file offset through the PT_LOAD segments already checked, and StringAt reads
 * strings that way. The reads go through one Reader, which holds each range against the file's
 * size and charges it to a single budget, so many small requests are bounded as one large request
 * is.
 */
#include "teskutil/internal/elfreader.h"

#include <elf.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tesk::internal {
namespace {

using sysio::Error;
using sysio::Result;

Error Malformed(const std::string& why) {
  return Error{ENOEXEC, "is not a valid ELF object: " + why};
}

// x + y, or nothing when the sum does not fit.
std::optional<std::uint64_t> Add(std::uint64_t x, std::uint64_t y) {
  // The subtraction cannot wrap, while x + y could. With x = UINT64_MAX - 8 and y = 56 only 8
  // remain, so there is no sum.
  if (x > UINT64_MAX - y) return std::nullopt;
  return x + y;
}

// The file part of a PT_LOAD segment: where its bytes appear in memory and in
// the file. Memory past the file part, up to memsz, reads as zeros.
struct Load {
  // ReadElf stores a segment only after checking that filesz <= memsz, that vaddr + memsz does not
  // overflow and that offset + filesz stays within the file. Map's arithmetic rests on this.
  std::uint64_t vaddr, offset, filesz, memsz;
};

// One Reader serves one ReadElf call, as the budget is never refilled. It keeps a reference, so
// the source must outlive it.
class Reader {
 public:
  explicit Reader(const ByteSource& source) : source_(source) {}

  // Reads exactly `length` bytes at `offset`, which must lie in the file.
  Result<void> Exact(std::uint64_t offset, void* into, std::size_t length, const char* what) {
    // A length of 0 still needs an offset within the file or at its end, though nothing is then
    // read.
    const std::optional<std::uint64_t> end = Add(offset, length);
    if (!end || *end > source_.Size())
      return Malformed(std::string(what) + " lie outside the file");
    if (Result<void> spent = Spend(length); !spent) return spent.error();
    std::size_t done = 0;
    while (done < length) {
      Result<std::size_t> n =
          source_.ReadAt(offset + done, static_cast<char*>(into) + done, length - done);
      if (!n) return n.error();
      // Size() announced these bytes, but a file can shrink after its size was taken; without this
      // test the loop would never end.
      if (*n == 0) return Malformed(std::string(what) + " lie outside the file");
      done += *n;
    }
    return {};
  }

  // Counts `length` bytes against the bound of one object.
  Result<void> Spend(std::size_t length) {
    // Compared before subtracting, so budget_ cannot wrap round to a huge value.
    if (length > budget_) return Malformed("it asks for more than 4 MiB to be read");
    budget_ -= length;
    return {};
  }

 private:
  const ByteSource& source_;
  std::size_t budget_ = kMaxReadBytes;
};

// Where the byte at address `vaddr` comes from: the last PT_LOAD that maps it
// wins, as a later mapping replaces an earlier one.
struct Mapped {
  // Points into the vector given to Map, which must not change while this is in use.
  const Load* load = nullptr;
  std::uint64_t offset = 0;     // in the file
  std::uint64_t available = 0;  // bytes of the file part from there on
};
std::optional<Mapped> Map(const std::vector<Load>& loads, std::uint64_t vaddr) {
  for (auto load = loads.rbegin(); load != loads.rend(); ++load) {
    // The first test keeps the subtraction from wrapping. A segment with memsz 0 maps nothing.
    if (vaddr < load->vaddr || vaddr - load->vaddr >= load->memsz) continue;
    const std::uint64_t into = vaddr - load->vaddr;
    // With filesz 0x100 and memsz 0x300, an address 0x80 bytes in has 0x80 available; one 0x200
    // bytes in is mapped but has none, which callers take as an empty string or an ended array.
    if (into >= load->filesz) return Mapped{&*load, 0, 0};  // zeros
    return Mapped{&*load, load->offset + into, load->filesz - into};
  }
  return std::nullopt;
}

// The NUL-terminated string at address `vaddr`.
Result<std::string> StringAt(Reader& reader, const std::vector<Load>& loads, std::uint64_t vaddr) {
  const std::optional<Mapped> at = Map(loads, vaddr);
  if (!at) return Malformed("a dynamic string lies outside its segments");
  std::string text;
  std::uint64_t offset = at->offset;
  std::uint64_t available = at->available;
  char chunk[256];
  while (available > 0) {
    // Cut to the file part, so that bytes of the file beyond the segment are not taken for its
    // memory.
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, available));
    if (Result<void> read = reader.Exact(offset, chunk, length, "dynamic strings"); !read)
      return read.error();
    const char* nul = static_cast<const char*>(std::memchr(chunk, '\0', length));
    text.append(chunk, nul != nullptr ? static_cast<std::size_t>(nul - chunk) : length);
    // Tested before the return below, so a terminated string above the limit is refused too, and
    // text outgrows the limit by at most one chunk.
    if (text.size() > kMaxStringBytes) return Malformed("a dynamic string is longer than 64 KiB");
    if (nul != nullptr) return text;
    offset += length;
    available -= length;
  }
  // The file part ended: what follows in memory is zeros when the segment
  // goes on, and nothing mapped when it does not.
  if (at->load->memsz > at->load->filesz) return text;
  return Malformed("a dynamic string runs past the end of its segment");
}

// Class and byte order come first because the fields after e_ident are read as little-endian: a
// big-endian e_version of 1 would look like 0x01000000 and be reported as an unknown version.
Result<void> CheckIdentity(const Elf64_Ehdr& header) {
  const unsigned char* ident = header.e_ident;
  if (ident[EI_CLASS] == ELFCLASS32) return Error{EINVAL, "is a 32-bit ELF object, not x86-64"};
  if (ident[EI_CLASS] != ELFCLASS64) return Malformed("its class is unknown");
  if (ident[EI_DATA] == ELFDATA2MSB) return Error{EINVAL, "is a big-endian ELF object, not x86-64"};
  if (ident[EI_DATA] != ELFDATA2LSB) return Malformed("its byte order is unknown");
  if (ident[EI_VERSION] != EV_CURRENT || header.e_version != EV_CURRENT)
    return Malformed("its version is unknown");
  if (header.e_machine != EM_X86_64)
    return Error{EINVAL, "is an ELF object for machine " + std::to_string(header.e_machine) +
                             ", not x86-64"};
  return {};
}

}  // namespace

Result<std::size_t> FileBytes::ReadAt(std::uint64_t offset, char* into, std::size_t length) const {
  // off_t is signed: a larger offset would turn negative in the cast below.
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return sysio::SystemError(EINVAL);
  for (;;) {
    // A short count is passed on as it is, since Reader::Exact asks again for the rest.
    const ssize_t n = ::pread(fd_, into, length, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return sysio::SystemError(errno);
  }
}

Result<std::size_t> MemoryBytes::ReadAt(std::uint64_t offset, char* into,
                                        std::size_t length) const {
  // Gives 0 at or past the end, as pread does, and keeps the subtraction below from wrapping.
  if (offset >= bytes_.size()) return std::size_t{0};
  const std::size_t n = std::min<std::uint64_t>(length, bytes_.size() - offset);
  std::memcpy(into, bytes_.data() + offset, n);
  return n;
}

bool LooksLikeElf(std::string_view head) {
  // The size is tested first, as memcmp would read past a shorter head.
  return head.size() >= SELFMAG && std::memcmp(head.data(), ELFMAG, SELFMAG) == 0;
}

Result<ElfObject> ReadElf(const ByteSource& source) {
  Reader reader(source);
  Elf64_Ehdr header{};
  if (source.Size() < sizeof header) return Malformed("it is shorter than an ELF header");
  if (Result<void> read = reader.Exact(0, &header, sizeof header, "its header"); !read)
    return read.error();
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return Malformed("it has no ELF magic");
  if (Result<void> identity = CheckIdentity(header); !identity) return identity.error();

  ElfObject object;
  object.executable = header.e_type == ET_EXEC || header.e_type == ET_DYN;
  // PN_XNUM means that the real count stands in the first section header, which is not read here.
  if (header.e_phnum == PN_XNUM) return Malformed("its program header count is extended");
  if (header.e_phnum > kMaxProgramHeaders)
    return Malformed("it has more than " + std::to_string(kMaxProgramHeaders) + " program headers");
  if (header.e_phnum > 0 && header.e_phentsize != sizeof(Elf64_Phdr))
    return Malformed("its program headers are not of the 64-bit size");

  // At most 1024 headers of 56 bytes, 57344 bytes together. interp and dynamic will point into
  // this vector, so it must not be resized.
  std::vector<Elf64_Phdr> headers(header.e_phnum);
  if (Result<void> read = reader.Exact(header.e_phoff, headers.data(),
                                       headers.size() * sizeof(Elf64_Phdr), "its program headers");
      !read)
    return read.error();

  std::vector<Load> loads;
  const Elf64_Phdr* interp = nullptr;
  const Elf64_Phdr* dynamic = nullptr;
  for (const Elf64_Phdr& ph : headers) {
    if (ph.p_type == PT_LOAD) {
      if (ph.p_filesz > ph.p_memsz)
        return Malformed("a segment holds more of the file than of memory");
      // Both sums are shown to fit before the second is formed again and held against the size.
      if (!Add(ph.p_vaddr, ph.p_memsz) || !Add(ph.p_offset, ph.p_filesz) ||
          ph.p_offset + ph.p_filesz > source.Size())
        return Malformed("a segment lies outside the file");
      loads.push_back({ph.p_vaddr, ph.p_offset, ph.p_filesz, ph.p_memsz});
    } else if (ph.p_type == PT_INTERP && interp == nullptr) {
      interp = &ph;  // the kernel takes the first
    } else if (ph.p_type == PT_DYNAMIC) {
      dynamic = &ph;  // the linker takes the last
    }
  }

  if (interp != nullptr) {
    // The kernel's own limits: a terminated path no longer than PATH_MAX.
    if (interp->p_filesz < 2 || interp->p_filesz > PATH_MAX)
      return Malformed("its program interpreter's path is empty or longer than " +
                       std::to_string(PATH_MAX) + " bytes");
    std::string path(interp->p_filesz, '\0');
    if (Result<void> read = reader.Exact(interp->p_offset, path.data(), path.size(),
                                         "its program interpreter's path");
        !read)
      return read.error();
    if (path.back() != '\0') return Malformed("its program interpreter's path is not terminated");
    // The path ends at its first NUL, even if p_filesz counts more: "/lib/ld.so" stored in 16
    // bytes shrinks to 10.
    path.resize(std::strlen(path.c_str()));
    object.interpreter = std::move(path);
  }
  if (dynamic == nullptr) return object;

  // The dynamic array as the linker sees it: at its address, until DT_NULL.
  const std::optional<Mapped> array = Map(loads, dynamic->p_vaddr);
  if (!array) return Malformed("its dynamic array lies outside its segments");
  // The table's address may come after the names that need it, so the names wait as offsets until
  // the array has ended.
  std::optional<std::uint64_t> strtab;
  std::vector<std::pair<std::int64_t, std::uint64_t>> strings;  // tag, offset in the table
  std::uint64_t offset = array->offset;
  std::uint64_t available = array->available;
  bool ended = false;
  for (std::size_t count = 0; !ended;) {
    // Also true at once when the array starts in the zero part, where available is 0: it then
    // counts as empty.
    if (available < sizeof(Elf64_Dyn)) {
      // Zeros follow within the segment: a DT_NULL.
      if (array->load->memsz > array->load->filesz) break;
      return Malformed("its dynamic array runs past the end of its segment");
    }
    Elf64_Dyn chunk[64];
    // Whole entries only, and at least one thanks to the test above, so the loop always advances.
    // With 100 bytes left, n is 100 / 16 = 6 and 4 bytes remain.
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::size(chunk), available / sizeof(Elf64_Dyn)));
    if (Result<void> read = reader.Exact(offset, chunk, n * sizeof(Elf64_Dyn), "its dynamic array");
        !read)
      return read.error();
    offset += n * sizeof(Elf64_Dyn);
    available -= n * sizeof(Elf64_Dyn);
    for (std::size_t i = 0; i < n && !ended; ++i) {
      // The DT_NULL counts as well: 65536 entries pass if it is the last of them.
      if (++count > kMaxDynamicEntries)
        return Malformed("its dynamic array has more than " + std::to_string(kMaxDynamicEntries) +
                         " entries");
      const Elf64_Dyn& entry = chunk[i];
      switch (entry.d_tag) {
        case DT_NULL:
          ended = true;
          break;
        case DT_STRTAB:
          strtab = entry.d_un.d_ptr;  // the linker takes the last
          break;
        case DT_NEEDED:
        case DT_RPATH:
        case DT_RUNPATH:
          if (strings.size() == kMaxDynamicStrings)
            return Malformed("it names more than " + std::to_string(kMaxDynamicStrings) +
                             " libraries and search paths");
          strings.emplace_back(entry.d_tag, entry.d_un.d_val);
          break;
        default:
          break;
      }
    }
  }
  if (strings.empty()) return object;
  if (!strtab) return Malformed("it names libraries but has no string table");

  for (const auto& [tag, at] : strings) {
    // The entry's value is an offset in the table: with the table at 0x400, 0x10 means the string
    // at 0x410.
    const std::optional<std::uint64_t> vaddr = Add(*strtab, at);
    if (!vaddr) return Malformed("a dynamic string lies outside its segments");
    Result<std::string> text = StringAt(reader, loads, *vaddr);
    if (!text) return text.error();
    (tag == DT_NEEDED  ? object.needed
     : tag == DT_RPATH ? object.rpath
                       : object.runpath)
        .push_back(std::move(*text));
  }
  // With a DT_RUNPATH the linker ignores DT_RPATH.
  if (!object.runpath.empty()) object.rpath.clear();
  return object;
}

}  // namespace tesk::internal
