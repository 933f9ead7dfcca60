// testelf: small x86-64 ELF images built in memory for tests and fuzz seeds,
// laid out as a linker would: the header, the program headers, then the
// interpreter's path, the string table and the dynamic array, all in one
// PT_LOAD segment that maps the whole file at kTestBase.
//
//   std::string bytes = tesk::internal::TestElf{.interpreter = "/lib64/ld.so",
//                                               .needed = {"libc.so.6"}}.Build();
//
// Header-only; for tests, never for what ships.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace tesk::internal {

inline constexpr std::uint64_t kTestBase = 0x400000;

struct TestElf {
  std::optional<std::string> interpreter{};
  std::vector<std::string> needed{};
  std::vector<std::string> rpath{};
  std::vector<std::string> runpath{};
  std::uint16_t type = ET_DYN;
  // Entries added after the strings' ones (before DT_NULL).
  std::vector<Elf64_Dyn> extraDynamic{};
  bool dynamic = true;  // a PT_DYNAMIC, also when it names nothing

  // Offsets in the built image, for tests that damage it afterwards.
  struct Layout {
    std::uint64_t interp = 0, strtab = 0, dynamic = 0, dynamicCount = 0;
  };

  std::string Build(Layout* layout = nullptr) const {
    const bool hasDynamic = dynamic || !needed.empty() || !rpath.empty() || !runpath.empty();
    std::vector<Elf64_Phdr> phdrs(1 + (interpreter ? 1 : 0) + (hasDynamic ? 1 : 0));
    std::string image(sizeof(Elf64_Ehdr) + phdrs.size() * sizeof(Elf64_Phdr), '\0');
    Layout at;

    if (interpreter) {
      at.interp = image.size();
      image += *interpreter;
      image += '\0';
    }
    // The string table: an empty string first, as linkers write it.
    at.strtab = image.size();
    image += '\0';
    std::vector<Elf64_Dyn> entries;
    const auto add = [&](std::int64_t tag, const std::string& text) {
      entries.push_back(Elf64_Dyn{tag, {image.size() - at.strtab}});
      image += text;
      image += '\0';
    };
    for (const std::string& name : needed) add(DT_NEEDED, name);
    for (const std::string& list : rpath) add(DT_RPATH, list);
    for (const std::string& list : runpath) add(DT_RUNPATH, list);
    entries.push_back(Elf64_Dyn{DT_STRTAB, {kTestBase + at.strtab}});
    entries.insert(entries.end(), extraDynamic.begin(), extraDynamic.end());
    entries.push_back(Elf64_Dyn{DT_NULL, {0}});
    image.resize((image.size() + 7) / 8 * 8, '\0');
    at.dynamic = image.size();
    at.dynamicCount = entries.size();
    if (hasDynamic)
      image.append(reinterpret_cast<const char*>(entries.data()),
                   entries.size() * sizeof(Elf64_Dyn));

    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = type;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_phoff = sizeof(Elf64_Ehdr);
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = static_cast<std::uint16_t>(phdrs.size());
    std::size_t n = 0;
    phdrs[n++] =
        Elf64_Phdr{PT_LOAD, PF_R, 0, kTestBase, kTestBase, image.size(), image.size(), 0x1000};
    if (interpreter)
      phdrs[n++] = Elf64_Phdr{PT_INTERP,
                              PF_R,
                              at.interp,
                              kTestBase + at.interp,
                              kTestBase + at.interp,
                              interpreter->size() + 1,
                              interpreter->size() + 1,
                              1};
    if (hasDynamic)
      phdrs[n++] = Elf64_Phdr{PT_DYNAMIC,
                              PF_R,
                              at.dynamic,
                              kTestBase + at.dynamic,
                              kTestBase + at.dynamic,
                              entries.size() * sizeof(Elf64_Dyn),
                              entries.size() * sizeof(Elf64_Dyn),
                              8};
    std::memcpy(image.data(), &header, sizeof header);
    std::memcpy(image.data() + sizeof header, phdrs.data(), phdrs.size() * sizeof(Elf64_Phdr));
    if (layout != nullptr) *layout = at;
    return image;
  }
};

// The header and the program headers of an image, to read and change in place.
inline Elf64_Ehdr HeaderOf(const std::string& image) {
  Elf64_Ehdr header{};
  std::memcpy(&header, image.data(), sizeof header);
  return header;
}
inline void SetHeader(std::string& image, const Elf64_Ehdr& header) {
  std::memcpy(image.data(), &header, sizeof header);
}
inline Elf64_Phdr ProgramHeaderOf(const std::string& image, std::size_t i) {
  Elf64_Phdr ph{};
  std::memcpy(&ph, image.data() + sizeof(Elf64_Ehdr) + i * sizeof(Elf64_Phdr), sizeof ph);
  return ph;
}
inline void SetProgramHeader(std::string& image, std::size_t i, const Elf64_Phdr& ph) {
  std::memcpy(image.data() + sizeof(Elf64_Ehdr) + i * sizeof(Elf64_Phdr), &ph, sizeof ph);
}

}  // namespace tesk::internal
