// Test support for GoogleTest tests: running a program under test to its end
// in one call, with the check that it did end. Header-only, so that the
// testsupport library stays free of GoogleTest for the test programs that
// link it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "testsupport/subprocess.h"

namespace testsupport {

// Runs the process to its end (RunToEnd) and records a test failure, naming
// the program, when it had to be killed at the limit: whatever the test then
// reads of the outcome is explained.
inline Outcome RunProgram(const SpawnOptions& options) {
  Outcome outcome = RunToEnd(options);
  EXPECT_TRUE(outcome.ended) << "the process did not end: " << options.argv.at(0);
  return outcome;
}

// The same for `program` with `args` after it, the test's own environment and
// standard input /dev/null.
inline Outcome RunProgram(const std::string& program, std::vector<std::string> args) {
  args.insert(args.begin(), program);
  return RunProgram(SpawnOptions{.argv = std::move(args)});
}

}  // namespace testsupport
