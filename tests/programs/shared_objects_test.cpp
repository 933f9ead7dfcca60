// What each program costs the dynamic linker at every start: the shared objects it maps.
// The C++ runtime and {fmt} are linked into the programs; expat stays a shared library,
// so that Debian's fixes of it reach the loader without a rebuild. The list is the dynamic
// linker's own (LD_TRACE_LOADED_OBJECTS: it maps the objects, prints them and ends before
// the program runs), so it holds what a start really maps, the objects that the
// program's objects need in turn included.
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/program.h"

namespace {

struct Program {
  const char* name;
  const char* path;
  std::set<std::string> objects;  // besides the dynamic linker and the kernel's vDSO
};

class SharedObjects : public testing::TestWithParam<Program> {};

// The file names of the objects that the dynamic linker maps for `path`, besides
// itself and the vDSO, or the lines it printed when one of them was not found.
std::set<std::string> MappedObjects(const std::string& path, std::string& listing) {
  testsupport::SpawnOptions options{.argv = {path}};
  options.env = {"LD_TRACE_LOADED_OBJECTS=1"};
  const testsupport::Outcome outcome = testsupport::RunProgram(options);
  listing = outcome.out + outcome.err;
  EXPECT_EQ(outcome.exitStatus, 0) << listing;
  std::set<std::string> objects;
  std::istringstream lines(outcome.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string name;
    words >> name;  // "libc.so.6 => /lib/.../libc.so.6 (0x...)" or "/lib64/ld-linux... (0x...)"
    name = name.substr(name.rfind('/') + 1);
    if (name.empty() || name.starts_with("linux-vdso") || name.starts_with("ld-linux")) continue;
    objects.insert(name);
  }
  return objects;
}

TEST_P(SharedObjects, OnlyTheCLibraryAndWhatDebianFixesOnItsOwn) {
  if (TESKOV_SANITIZED) {
    GTEST_SKIP() << "a sanitizer build links the sanitizer's shared runtime into every program";
  }
  std::string listing;
  EXPECT_EQ(MappedObjects(GetParam().path, listing), GetParam().objects) << listing;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, SharedObjects,
    testing::Values(Program{"loader", LOADER_BIN, {"libc.so.6", "libexpat.so.1"}},
                    Program{"sentry", SENTRY_BIN, {"libc.so.6"}},
                    Program{"stopper", STOPPER_BIN, {"libc.so.6"}}),
    [](const testing::TestParamInfo<Program>& param) { return std::string(param.param.name); });

}  // namespace
