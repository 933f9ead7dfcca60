// A program that links the wrapper, for its tests. The child does the steps that its
// arguments name (testing/childactions.h). The parent prints what the wrapper returned:
//
//   handler called
//   <the report>
//   handler done          (only when the crash handler ran)
//   status <n>
//   error <text>          (only when the wrapper failed)
//
// With CRASHWRAP_TESTPROG_UNLINK_SELF=1 in its environment, the parent first removes its
// own executable file (the child still starts, from the running image); with
// CRASHWRAP_TESTPROG_NOEXEC_SELF=1 it takes the execute permission from its own file, so
// that the child cannot be executed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "crashwrap/crashwrap.h"
#include "crashwrap/testing/childactions.h"

namespace {

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool child = crashwrap::IsChild();
  if (!child) {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) {
      path[n] = '\0';
      if (IsSet("CRASHWRAP_TESTPROG_UNLINK_SELF")) ::unlink(path);
      if (IsSet("CRASHWRAP_TESTPROG_NOEXEC_SELF")) ::chmod(path, 0644);
    }
  }
  std::cout << std::unitbuf;
  const crashwrap::Result result = crashwrap::Run([](const std::string& report) {
    std::cout << "handler called\n" << report << "handler done\n";
  });
  if (child) return crashwrap::testprog::RunChildActions(argc, argv);
  std::cout << "status " << result.status << '\n';
  if (result.error) std::cout << "error " << *result.error << '\n';
  return 0;
}
