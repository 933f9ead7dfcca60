/*
 * Checks ReadElf and ParseInterpreterLine against inputs with known answers. The ELF tests mostly
 * build an image with TestElf, patch it where needed at the places that Build reports in a Layout,
 * and read it from memory; one reads the system's shell through a descriptor instead. Successful
 * reads are compared field by field, refusals by error code and part of the text. The patches
 * depend on the order in which Build lays out program headers and dynamic entries, so a change
 * there means changing the offsets here.
 */
#include "teskutil/internal/elfreader.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "teskutil/internal/interpreterline.h"
#include "teskutil/internal/testelf.h"

namespace tesk::internal {
namespace {

using Strings = std::vector<std::string>;

// MemoryBytes only views the image, but the ElfObject owns its strings, so the result may outlive
// a temporary image.
sysio::Result<ElfObject> Read(const std::string& image) {
  return ReadElf(MemoryBytes(image));
}

TEST(ElfReader, ReadsInterpreterDependenciesAndSearchPaths) {
  const TestElf withRpath{.interpreter = "/lib64/ld-linux-x86-64.so.2",
                          .needed = {"libone.so", "/opt/two/libtwo.so"},
                          .rpath = {"/opt/a:$ORIGIN/../lib"}};
  const sysio::Result<ElfObject> read = Read(withRpath.Build());
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_TRUE(read->executable);
  EXPECT_EQ(read->interpreter, "/lib64/ld-linux-x86-64.so.2");
  EXPECT_EQ(read->needed, (Strings{"libone.so", "/opt/two/libtwo.so"}));
  // One entry stays one string: neither the colon is split nor $ORIGIN expanded.
  EXPECT_EQ(read->rpath, (Strings{"/opt/a:$ORIGIN/../lib"}));
  EXPECT_TRUE(read->runpath.empty());

  // With a DT_RUNPATH the linker ignores DT_RPATH.
  TestElf both = withRpath;
  // The copy keeps its DT_RPATH, so the empty rpath below shows that it was dropped and not that
  // it was missing.
  both.runpath = {"/opt/b"};
  const sysio::Result<ElfObject> runpath = Read(both.Build());
  ASSERT_TRUE(runpath) << runpath.error().Text();
  EXPECT_EQ(runpath->runpath, (Strings{"/opt/b"}));
  EXPECT_TRUE(runpath->rpath.empty());

  // A static program: neither an interpreter nor a dynamic array.
  const sysio::Result<ElfObject> fixed = Read(TestElf{.type = ET_EXEC, .dynamic = false}.Build());
  ASSERT_TRUE(fixed) << fixed.error().Text();
  // Without PT_DYNAMIC, ReadElf returns before it looks for a string table, so its absence is no
  // error.
  EXPECT_FALSE(fixed->interpreter);
  EXPECT_TRUE(fixed->needed.empty());
  // A relocatable object is read without an error; only the flag tells it from a program or
  // library.
  EXPECT_FALSE(Read(TestElf{.type = ET_REL}.Build())->executable);
}

// What a real program of this system says, read from its file.
TEST(ElfReader, ReadsTheSystemShell) {
  // Needs a system whose shell is linked dynamically against libc.so.6; a static shell would fail
  // the expectations below.
  const int fd = ::open("/bin/sh", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const sysio::Result<ElfObject> read = ReadElf(FileBytes(fd, st.st_size));
  ::close(fd);
  ASSERT_TRUE(read) << read.error().Text();
  // Must stop the test on failure, as the next line dereferences the interpreter.
  ASSERT_TRUE(read->interpreter);
  EXPECT_EQ(read->interpreter->front(), '/');
  EXPECT_NE(std::find(read->needed.begin(), read->needed.end(), "libc.so.6"), read->needed.end());
}

// The linker reads the dynamic array and its strings at their addresses: a
// file offset that says something else is not what counts.
TEST(ElfReader, ReadsTheDynamicArrayAtItsAddress) {
  TestElf::Layout layout;
  std::string image = TestElf{.needed = {"libreal.so"}}.Build(&layout);
  // A decoy array at the end of the file, where PT_DYNAMIC's offset now points.
  const std::string decoy = TestElf{.needed = {"libdecoy.so"}}.Build();
  const std::uint64_t decoyAt = image.size();
  image += decoy;
  Elf64_Phdr load = ProgramHeaderOf(image, 0);
  // The segment grows over the decoy, so the decoy is mapped as well and cannot be passed over
  // merely for lying outside the segments.
  load.p_filesz = load.p_memsz = image.size();
  SetProgramHeader(image, 0, load);
  Elf64_Phdr dynamic = ProgramHeaderOf(image, 1);
  // Index 1 holds PT_DYNAMIC only because this image has no interpreter; with one, PT_INTERP
  // stands there.
  ASSERT_EQ(dynamic.p_type, PT_DYNAMIC);
  // Only the file offset moves. p_vaddr still leads to the first array, which is the one that must
  // be read.
  dynamic.p_offset = decoyAt + layout.dynamic;
  SetProgramHeader(image, 1, dynamic);
  const sysio::Result<ElfObject> read = Read(image);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->needed, Strings{"libreal.so"});
}

TEST(ElfReader, RefusesOtherMachinesAndMalformedObjectsWithAReason) {
  struct Case {
    const char* name;
    // A function, so that each image is built when its case runs and not while the table is set
    // up.
    std::function<std::string()> image;
    int code;
    const char* why;  // the end of the error's text
  };
  // Returns a builder that owns copies of the description and of the damage, as it runs long after
  // these parameters are gone. The layout is passed along because the places to patch are known
  // only once the image is built.
  const auto damaged = [](TestElf elf,
                          std::function<void(std::string&, const TestElf::Layout&)> damage) {
    return [elf, damage] {
      TestElf::Layout layout;
      std::string image = elf.Build(&layout);
      damage(image, layout);
      return image;
    };
  };
  const auto header = [&](std::function<void(Elf64_Ehdr&)> change) {
    return damaged(TestElf{.interpreter = "/lib/ld.so", .needed = {"libc.so.6"}},
                   [change](std::string& image, const TestElf::Layout&) {
                     // HeaderOf hands out a header to change, which reaches the image only through
                     // SetHeader.
                     Elf64_Ehdr h = HeaderOf(image);
                     change(h);
                     SetHeader(image, h);
                   });
  };
  // Here i is the index in the program header table: 0 is the PT_LOAD, 1 the PT_INTERP if the
  // image has an interpreter and otherwise the PT_DYNAMIC.
  const auto phdr = [&](TestElf elf, std::size_t i, std::function<void(Elf64_Phdr&)> change) {
    return damaged(std::move(elf), [i, change](std::string& image, const TestElf::Layout&) {
      Elf64_Phdr ph = ProgramHeaderOf(image, i);
      change(ph);
      SetProgramHeader(image, i, ph);
    });
  };
  // With a single name, entry 0 of the dynamic array is its DT_NEEDED, entry 1 the DT_STRTAB and
  // the last one the DT_NULL. The cases below overwrite entries by these positions.
  const TestElf dynamicOnly{.needed = {"libc.so.6"}};
  // Many copies of one long string: every reference costs its reading.
  TestElf costly{.needed = {std::string(60000, 'x')}};
  // The numbers keep clear of the other bounds: 60000 bytes is below the 65536 of one string, and
  // about 1000 names are below 1024. At 60001 bytes or more a reading, fewer than 70 readings fit
  // into 4194304 bytes, so the budget is what gives out.
  costly.extraDynamic.assign(1000, Elf64_Dyn{DT_NEEDED, {1}});
  TestElf longString{.needed = {std::string(70000, 'x')}};
  TestElf manyNames;
  // One name more than allowed, each short enough to leave the other bounds alone.
  manyNames.needed.assign(kMaxDynamicStrings + 1, "l");
  TestElf manyEntries;
  // ReadElf skips DT_DEBUG but still counts it. These entries fill the bound by themselves, so the
  // array's other entries exceed it; their 1 MiB stays below the reading budget.
  manyEntries.extraDynamic.assign(kMaxDynamicEntries, Elf64_Dyn{DT_DEBUG, {0}});

  // Each case breaks one thing and leaves the earlier checks satisfied, so that the expected
  // reason is the first one met. In the unterminated case, "/lib/ld.so" has 10 characters, so byte
  // 10 is its NUL.
  const Case cases[] = {
      {"truncated header",
       [] {
         // The literal is split because "E" is a hexadecimal digit and would be taken into the
         // \x7f escape. Its 7 bytes have the magic but not the 64 of a header.
         return std::string(
             "\x7f"
             "ELF\x02\x01\x01",
             7);
       },
       ENOEXEC, "is not a valid ELF object: it is shorter than an ELF header"},
      {"32-bit", header([](Elf64_Ehdr& h) { h.e_ident[EI_CLASS] = ELFCLASS32; }), EINVAL,
       "is a 32-bit ELF object, not x86-64"},
      {"big-endian", header([](Elf64_Ehdr& h) { h.e_ident[EI_DATA] = ELFDATA2MSB; }), EINVAL,
       "is a big-endian ELF object, not x86-64"},
      {"another machine", header([](Elf64_Ehdr& h) { h.e_machine = EM_AARCH64; }), EINVAL,
       "is an ELF object for machine 183, not x86-64"},
      {"unknown class", header([](Elf64_Ehdr& h) { h.e_ident[EI_CLASS] = 9; }), ENOEXEC,
       "its class is unknown"},
      {"extended header count", header([](Elf64_Ehdr& h) { h.e_phnum = PN_XNUM; }), ENOEXEC,
       "its program header count is extended"},
      {"huge header count", header([](Elf64_Ehdr& h) { h.e_phnum = 60000; }), ENOEXEC,
       "it has more than 1024 program headers"},
      {"headers past the end", header([](Elf64_Ehdr& h) { h.e_phoff = ~0ULL - 8; }), ENOEXEC,
       "its program headers lie outside the file"},
      {"odd header size", header([](Elf64_Ehdr& h) { h.e_phentsize = 32; }), ENOEXEC,
       "its program headers are not of the 64-bit size"},
      {"segment past the end",
       phdr(dynamicOnly, 0, [](Elf64_Phdr& p) { p.p_filesz = p.p_memsz = 1 << 30; }), ENOEXEC,
       "a segment lies outside the file"},
      {"interpreter unterminated",
       damaged(TestElf{.interpreter = "/lib/ld.so"},
               [](std::string& image, const TestElf::Layout& at) { image[at.interp + 10] = 'x'; }),
       ENOEXEC, "its program interpreter's path is not terminated"},
      {"interpreter too long",
       phdr(TestElf{.interpreter = "/lib/ld.so"}, 1, [](Elf64_Phdr& p) { p.p_filesz = 5000; }),
       ENOEXEC, "its program interpreter's path is empty or longer than 4096 bytes"},
      {"dynamic array unmapped", phdr(dynamicOnly, 1, [](Elf64_Phdr& p) { p.p_vaddr = 0x10; }),
       ENOEXEC, "its dynamic array lies outside its segments"},
      {"dynamic array without end",
       damaged(dynamicOnly,
               [](std::string& image, const TestElf::Layout& at) {
                 // Writing the low byte is enough: the tag is little-endian and was 0, so the
                 // DT_NULL becomes a DT_DEBUG and nothing ends the array.
                 image[at.dynamic + (at.dynamicCount - 1) * sizeof(Elf64_Dyn)] = DT_DEBUG;
               }),
       ENOEXEC, "its dynamic array runs past the end of its segment"},
      {"string table unmapped",
       damaged(dynamicOnly,
               [](std::string& image, const TestElf::Layout& at) {
                 const Elf64_Dyn strtab{DT_STRTAB, {0x10}};
                 // Replaces the DT_STRTAB with one whose address lies below the segment, so adding
                 // the name's offset still finds nothing mapped.
                 std::memcpy(image.data() + at.dynamic + sizeof(Elf64_Dyn), &strtab, sizeof strtab);
               }),
       ENOEXEC, "a dynamic string lies outside its segments"},
      {"no string table",
       damaged(dynamicOnly,
               [](std::string& image, const TestElf::Layout& at) {
                 const Elf64_Dyn other{DT_DEBUG, {0}};
                 // Takes the DT_STRTAB away while the DT_NEEDED stays.
                 std::memcpy(image.data() + at.dynamic + sizeof(Elf64_Dyn), &other, sizeof other);
               }),
       ENOEXEC, "it names libraries but has no string table"},
      {"string past the segment",
       damaged(dynamicOnly,
               [](std::string& image, const TestElf::Layout& at) {
                 // The string's first byte is the file's last; nothing follows it.
                 const Elf64_Dyn needed{DT_NEEDED, {image.size() - 1 - at.strtab}};
                 // The offset counts from the string table, so the table's start plus this value
                 // is the last byte of the file.
                 std::memcpy(image.data() + at.dynamic, &needed, sizeof needed);
                 image.back() = 'x';
               }),
       ENOEXEC, "a dynamic string runs past the end of its segment"},
      {"string too long", [longString] { return longString.Build(); }, ENOEXEC,
       "a dynamic string is longer than 64 KiB"},
      {"too many names", [manyNames] { return manyNames.Build(); }, ENOEXEC,
       "it names more than 1024 libraries and search paths"},
      {"too many entries", [manyEntries] { return manyEntries.Build(); }, ENOEXEC,
       "its dynamic array has more than 65536 entries"},
      {"too costly to read", [costly] { return costly.Build(); }, ENOEXEC,
       "it asks for more than 4 MiB to be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const sysio::Result<ElfObject> read = Read(c.image());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, c.code);
    // Only the end is compared, as most of these texts start with the common "is not a valid ELF
    // object: ".
    EXPECT_TRUE(read.error().Text().ends_with(c.why)) << read.error().Text();
  }
}

// Memory past a segment's file part reads as zeros: a string or a dynamic
// array that reaches the file part's end is terminated there.
TEST(ElfReader, ZerosPastTheFilePartEndStringsAndTheArray) {
  TestElf::Layout layout;
  std::string image = TestElf{.needed = {"libc.so.6", "libplaceholder"}}.Build(&layout);
  // The string table comes before the array in the image, so the cut leaves "libc.so.6" readable.
  image.resize(layout.dynamic + (layout.dynamicCount - 1) * sizeof(Elf64_Dyn));  // no DT_NULL
  image += "libtail";  // a string cut by the end of the file
  const Elf64_Dyn tail{DT_NEEDED, {image.size() - 7 - layout.strtab}};
  // With two names, entry 1 is the second DT_NEEDED: "libplaceholder" only held the place for this
  // entry. Its offset steps back the 7 bytes of "libtail" from the end of the file.
  std::memcpy(image.data() + layout.dynamic + sizeof(Elf64_Dyn), &tail, sizeof tail);
  Elf64_Phdr load = ProgramHeaderOf(image, 0);
  load.p_filesz = image.size();
  // The extra 4096 bytes exist only in memory and end both things: "libtail" has no NUL in the
  // file, and the 7 bytes left after the last whole entry are fewer than the 16 of another, so the
  // array stops there.
  load.p_memsz = image.size() + 4096;
  SetProgramHeader(image, 0, load);
  const sysio::Result<ElfObject> read = Read(image);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->needed, (Strings{"libc.so.6", "libtail"}));
}

TEST(InterpreterLine, ReadsTheLineAsTheKernelDoes) {
  struct Case {
    const char* name;
    std::string head;
    std::string interpreter;  // empty: refused
    std::optional<std::string> argument;
  };
  // Of the 256 bytes the last is not used, which leaves 255; "#!/bin/sh " takes 10 of them, so 245
  // remain for the argument.
  const std::string longArgument(245, 'x');
  // Heads with a NUL inside give their length, as a plain literal would stop at that NUL. The two
  // cut cases differ on purpose: a cut argument is kept as far as it goes, while a cut name is
  // refused, since it could name another file.
  const Case cases[] = {
      {"plain", "#!/bin/sh\necho\n", "/bin/sh", std::nullopt},
      {"argument, spaces trimmed", "#! /usr/bin/env  python3 -u \t\nx", "/usr/bin/env",
       "python3 -u"},
      {"tab separates", "#!/bin/sh\t-e\n", "/bin/sh", "-e"},
      {"file ends without a line end", "#!/bin/sh", "/bin/sh", std::nullopt},
      {"NUL ends the name", std::string("#!/bin/sh\0arg\n", 14), "/bin/sh", std::nullopt},
      {"NUL ends the argument", std::string("#!/bin/sh a\0b\n", 14), "/bin/sh", "a"},
      {"line cut at 255 bytes", "#!/bin/sh " + std::string(300, 'x'), "/bin/sh", longArgument},
      {"name cut at 255 bytes", "#!/" + std::string(300, 'a'), "", std::nullopt},
      {"name only of spaces", "#!   \n", "", std::nullopt},
      {"all spaces", "#!" + std::string(300, ' '), "", std::nullopt},
      {"NUL for a name", std::string("#!\0/bin/sh\n", 11), "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const sysio::Result<InterpreterLine> line = ParseInterpreterLine(c.head);
    if (c.interpreter.empty()) {
      ASSERT_FALSE(line);
      EXPECT_EQ(line.error().code, ENOEXEC);
      // Holds for each refusal, so this does not tell one reason from another.
      EXPECT_TRUE(line.error().Text().starts_with("has a \"#!\" line that "))
          << line.error().Text();
      // The line holds an error here, so the checks below must not dereference it.
      continue;
    }
    ASSERT_TRUE(line) << line.error().Text();
    EXPECT_EQ(line->interpreter, c.interpreter);
    EXPECT_EQ(line->argument, c.argument);
  }
}

}  // namespace
}  // namespace tesk::internal
