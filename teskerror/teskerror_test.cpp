/*
 * Tests what an error record holds and formats, how its cause is replaced, and which stack level a
 * report's stamp names. Tests that replace a cause work on a record of their own: the predefined
 * ones are shared by the whole process, and the texts expected of them rely on their causes still
 * being their messages. A report test captures standard output around the report, then compares
 * the text.
 */
#include "teskerror/teskerror.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "teskerror/teskerrordef.h"
#include "teskerror/testing/lastact.h"
#include "testsupport/cases.h"
#include "testsupport/output.h"

namespace tesk {
namespace {

TEST(TeskError, NewRecordCarriesItsMessageAsCause) {
  static TeskError* const e = NewTeskError("boom", 42);
  EXPECT_EQ(e->GetCode(), 42);
  EXPECT_EQ(e->GetMessage(), "boom");
  // An ASSERT, so that a null cause ends the test here instead of being dereferenced on the next
  // line.
  ASSERT_NE(e->GetError(), nullptr);
  EXPECT_EQ(e->GetError()->Text(), "boom");
  EXPECT_EQ(e->Text(), "Code: 42, Message: boom, Error: boom");
}

TEST(TeskError, TextShowsAbsentCodeAndAbsentCause) {
  static TeskError* const e = NewTeskError("m", std::nullopt);
  // Swaps an empty pointer in for the cause "m" that the constructor made; TextWith then prints
  // kMissingCause in its place.
  e->SetError(nullptr);
  EXPECT_EQ(e->GetError(), nullptr);
  EXPECT_EQ(e->Text(), "Code: <nil>, Message: m, Error: %!s(<nil>)");
}

TEST(TeskError, SetErrorReplacesTheCauseSeenThroughEveryHolder) {
  static TeskError* const e = NewTeskError("shared", 7);
  TeskError* holder = e;  // a pointer taken before the replacements
  e->SetError(MakeError("first"));
  e->SetError(MakeError("second"));
  EXPECT_EQ(holder->GetError()->Text(), "second");
  EXPECT_EQ(holder->GetCode(), 7);
  EXPECT_EQ(holder->GetMessage(), "shared");
}

TEST(TeskError, EqualComparesCodeAndMessageNotCause) {
  EXPECT_TRUE(TESKERRFileOpen->Equal(*TESKERRFileOpen));
  EXPECT_FALSE(TESKERRFileOpen->Equal(*TESKERRMakeDir));  // same message, codes 4 and 5
  static TeskError* const a = NewTeskError("x", 1);
  static TeskError* const b = NewTeskError("x", 1);
  // Until here both causes read "x"; now they differ, so the check below fails if Equal ever looks
  // at the cause.
  b->SetError(MakeError("other cause"));
  EXPECT_TRUE(a->Equal(*b));
}

TEST(TeskError, CauseIsReplacedAtomicallyUnderConcurrentReaders) {
  static TeskError* const e = NewTeskError("race", 1);
  // Each text repeats a single letter, so a mixture of two causes would equal neither of them.
  const std::string longA(512, 'a'), longB(512, 'b');
  std::atomic<bool> started{false}, stop{false};
  std::thread writer([&] {
    while (!started) std::this_thread::yield();
    // Odd i sets longA and even i longB, so each step changes the text.
    for (int i = 0; i < 20000; ++i) e->SetError(MakeError(i % 2 ? longA : longB));
    stop = true;
  });
  started = true;
  // The body runs before stop is looked at, so at least one read is checked even if the writer has
  // already finished.
  do {
    // This copy shares ownership, so the text compared below stays alive although the writer may
    // replace the cause meanwhile.
    const ErrorValue cause = e->GetError();
    ASSERT_TRUE(cause == nullptr || cause->Text() == "race" || cause->Text() == longA ||
                cause->Text() == longB);
  } while (!stop);
  writer.join();
}

TEST(TeskError, PathErrorsReadAsOperatorsExpect) {
  EXPECT_EQ(MakePathError("open", "/x/teskov.xml", ENOENT)->Text(),
            "open /x/teskov.xml: no such file or directory");
  EXPECT_EQ(MakePathError("read", "/x", EISDIR)->Text(), "read /x: is a directory");
}

TEST(PrintWithCaller, DepthZeroNamesTheReportOperationItself) {
  testsupport::StdoutCapture capture;
  TESKERRNotFoundHome->PrintWithCaller(0);
  const std::string out = capture.Stop();
  // The line number after the colon is left open, so that edits to teskerror.cpp do not break the
  // test.
  EXPECT_TRUE(out.starts_with("[teskerror.cpp:")) << out;
  EXPECT_NE(out.find(" tesk::TeskError::PrintWithCaller] "), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(
      "] Code: 2, Message: Not found HOME Directory, Error: Not found HOME Directory\n"))
      << out;
}

// Line of the report in ReportFromHere. The assignment and the call must stay on one source line,
// or __LINE__ no longer matches the stamp.
int reportLine = 0;
[[gnu::noinline]] void ReportFromHere() {
  // clang-format off
  reportLine = __LINE__; TESKERRTest->PrintWithCaller(1);
  // clang-format on
}

TEST(PrintWithCaller, DepthOneNamesTheCallingStatement) {
  testsupport::StdoutCapture capture;
  ReportFromHere();
  const std::string out = capture.Stop();
  // Built only now, since reportLine is 0 until ReportFromHere has run.
  const std::string stamp = "[teskerror_test.cpp:" + std::to_string(reportLine) +
                            " tesk::(anonymous namespace)::ReportFromHere] ";
  EXPECT_TRUE(out.starts_with(stamp)) << out;
  EXPECT_TRUE(out.ends_with("] Code: 0, Message: This Is Error Test, Error: This Is Error Test\n"));
}

// A caller built with sibling-call optimisation compiles a last call as a
// jump, which leaves the caller's own level off the stack: the report still
// names the calling statement, whether the caller has debug information (the
// stamp names file, line and function) or not (only the function, from the
// symbol table).
struct LastActCase {
  const char* name;
  const lastact::Sites* sites;
  bool debugInformation;
};
using testsupport::PrintTo;

class LastAct : public ::testing::TestWithParam<LastActCase> {};

// Runs the three functions of one build. In the third, the reporting function is depth 1, so its
// depth 2 must name CallReportingTwoUp.
TEST_P(LastAct, ReportNamesTheCallingStatement) {
  const lastact::Sites& sites = *GetParam().sites;
  struct Site {
    void (*run)(int& line);
    std::string function;
    std::string cause;
  } cases[] = {
      {sites.printAsLastAct, "PrintAsLastAct", "printed as last act"},
      {sites.setErrorAndPrintAsLastAct, "SetErrorAndPrintAsLastAct", "set as last act"},
      {sites.callReportingTwoUp, "CallReportingTwoUp", "two up"},
  };
  for (const Site& c : cases) {
    testsupport::StdoutCapture capture;
    int line = 0;
    c.run(line);
    const std::string out = capture.Stop();
    const std::string position =
        GetParam().debugInformation ? "lastact.cpp:" + std::to_string(line) : "???:0";
    EXPECT_EQ(out, "[" + position + " " + sites.scope + "::" + c.function +
                       "] Code: 77, Message: last act, Error: " + c.cause + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Callers, LastAct,
                         ::testing::Values(LastActCase{"WithDebugInformation",
                                                       &lastact::kWithDebugInformation, true},
                                           LastActCase{"WithoutDebugInformation",
                                                       &lastact::kWithoutDebugInformation, false}),
                         testsupport::CaseName);

TEST(SetErrorAndPrint, SetsTheCauseAndStampsLikePrintWithCaller) {
  static TeskError* const e = NewTeskError("helper", 9);
  testsupport::StdoutCapture capture;
  e->SetErrorAndPrint(MakeError("first"), 0);
  // clang-format off
  const int line = __LINE__; e->SetErrorAndPrint(MakeError("second"), 1);
  // clang-format on
  const std::string out = capture.Stop();
  EXPECT_EQ(e->GetError()->Text(), "second");
  const std::string ownStamp = "[teskerror.cpp:";
  // The function part is the method that gtest's TEST macro generates, TestBody of the class
  // <suite>_<test>_Test; renaming the suite or the test means changing this text.
  const std::string callerStamp =
      "[teskerror_test.cpp:" + std::to_string(line) +
      " tesk::(anonymous "
      "namespace)::SetErrorAndPrint_SetsTheCauseAndStampsLikePrintWithCaller_Test::"
      "TestBody] Code: 9, Message: helper, Error: second\n";
  ASSERT_TRUE(out.starts_with(ownStamp)) << out;
  // Depth 0 names PrintWithCaller although SetErrorAndPrint was called, because both operations
  // report through the same out-of-line function.
  EXPECT_NE(out.find(" tesk::TeskError::PrintWithCaller] Code: 9, Message: helper, Error: first\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with(callerStamp)) << out;
}

TEST(PrintWithCaller, DepthBeyondTheStackPrintsNothing) {
  testsupport::StdoutCapture capture;
  // No stack level is found at this depth, so the report returns before it writes.
  TESKERRTest->PrintWithCaller(100000);
  EXPECT_EQ(capture.Stop(), "");
}

TEST(PrintWithCaller, AbsentCauseShowsTheMissingOperandMarker) {
  // Same message and code as TESKERRCONFFileNotFound, but a separate record, so the null cause set
  // below does not reach the shared one.
  static TeskError* const e = NewTeskError("teskconfig: Not Found The Config File ", 1000);
  e->SetError(nullptr);
  testsupport::StdoutCapture capture;
  e->PrintWithCaller(1);
  const std::string out = capture.Stop();
  EXPECT_TRUE(out.ends_with(
      "] Code: 1000, Message: teskconfig: Not Found The Config File , Error: %!s(<nil>)\n"))
      << out;
}

}  // namespace
}  // namespace tesk
