// Test support: the parts of a crash report that the tests look at, taken from what a
// wrapped program printed.
#pragma once

#include <string>
#include <vector>

namespace crashwrap::testprog {

// The report that the handler was called with: the text between the test program's
// "handler called" line and its last "handler done" line in its standard output
// (crashwrap_testprog prints them around the report it was given). Empty when either
// line is missing or they come in the wrong order.
std::string HandlerReport(const std::string& out);

// The stack trace's frame lines of `report` (those starting with "  #"), in order.
std::vector<std::string> FrameLines(const std::string& report);

}  // namespace crashwrap::testprog
