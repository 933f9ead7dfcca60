// Test support: what code under test prints on this process's standard output.
#pragma once

#include <string>

namespace testsupport {

// While the object lives (until Stop), whatever this process writes on its
// standard output, by descriptor 1 or by stdout alike, is kept in memory
// instead. Not nested, and not for a test whose other threads print.
class StdoutCapture {
 public:
  // Aborts, naming the step, when standard output cannot be redirected: no
  // test that reads what was printed could go on.
  StdoutCapture();
  ~StdoutCapture();  // puts standard output back unless Stop has
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Puts the real standard output back and returns what was written
  // meanwhile; a later call returns "".
  std::string Stop();

 private:
  int kept_ = -1;   // where the output goes meanwhile
  int saved_ = -1;  // the real standard output
};

}  // namespace testsupport
