// Functions whose last act is a report, compiled as a consumer may compile
// them: optimised, with sibling-call optimisation, once with debug information
// and once without (testing/lastact.cpp, built twice; see CMakeLists.txt).
// Each sets `line` to the line of the statement that the report's depth names
// and reports "Code: 77, Message: last act, Error: <cause>".
#pragma once

namespace lastact {

struct Sites {
  const char* scope;  // the namespace of the functions below
  // PrintWithCaller(1) as its last act; `line` is that statement's.
  void (*printAsLastAct)(int& line);
  // SetErrorAndPrint(cause "set as last act", 1) as its last act; `line` as above.
  void (*setErrorAndPrintAsLastAct)(int& line);
  // Calls a function whose last act is SetErrorAndPrint(cause "two up", 2);
  // `line` is the line of that call.
  void (*callReportingTwoUp)(int& line);
};

extern const Sites kWithDebugInformation;
extern const Sites kWithoutDebugInformation;

}  // namespace lastact
