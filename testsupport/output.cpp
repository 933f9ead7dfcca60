/*
 * Points descriptor 1 at an in-memory file while keeping a duplicate of the real output, then
 * swaps back and returns the collected text. saved_ doubles as the sign that a capture is active,
 * so Stop does its work once, whether called by the test or by the destructor.
 */
#include "testsupport/output.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testsupport {
namespace {

[[noreturn]] void Fail(const char* step) {
  std::fprintf(stderr, "StdoutCapture: %s: %s\n", step, std::strerror(errno));
  std::abort();
}

}  // namespace

StdoutCapture::StdoutCapture() {
  // In memory rather than in a file: a test may have filled or replaced the
  // volume of the temporary directory.
  kept_ = ::memfd_create("captured standard output", MFD_CLOEXEC);
  if (kept_ < 0) Fail("memfd_create");
  saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  if (saved_ < 0) Fail("cannot keep the real standard output");
  // Text still buffered from before the capture must go to the real output, not into the captured
  // text.
  std::fflush(stdout);
  if (::dup2(kept_, STDOUT_FILENO) < 0) Fail("cannot redirect standard output");
}

StdoutCapture::~StdoutCapture() {
  (void)Stop();
}

std::string StdoutCapture::Stop() {
  if (saved_ < 0) return "";
  // Flushed while descriptor 1 still leads to the memory file; later, buffered text would reach
  // the real output and be missing from the result.
  std::fflush(stdout);
  if (::dup2(saved_, STDOUT_FILENO) < 0) Fail("cannot put standard output back");
  ::close(saved_);
  saved_ = -1;
  std::string text;
  char chunk[4096];
  for (off_t at = 0;;) {
    // Reads at explicit offsets from 0, because the writes moved the file position that kept_
    // shares with descriptor 1.
    const ssize_t n = ::pread(kept_, chunk, sizeof chunk, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("cannot read what was printed");
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    at += n;
  }
  ::close(kept_);
  kept_ = -1;
  return text;
}

}  // namespace testsupport
