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
// own executable file, so that the child cannot be started.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "crashwrap/crashwrap.h"
#include "crashwrap/testing/childactions.h"

int main(int argc, char** argv) {
  const bool child = crashwrap::IsChild();
  if (!child) {
    const char* unlinkSelf = std::getenv("CRASHWRAP_TESTPROG_UNLINK_SELF");
    if (unlinkSelf != nullptr && std::strcmp(unlinkSelf, "1") == 0) {
      char path[4096];
      const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
      if (n > 0) {
        path[n] = '\0';
        ::unlink(path);
      }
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
