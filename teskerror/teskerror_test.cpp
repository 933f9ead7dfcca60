#include "teskerror/teskerror.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "teskerror/teskerrordef.h"
#include "testsupport/output.h"

namespace tesk {
namespace {

TEST(TeskError, NewRecordCarriesItsMessageAsCause) {
  static TeskError* const e = NewTeskError("boom", 42);
  EXPECT_EQ(e->GetCode(), 42);
  EXPECT_EQ(e->GetMessage(), "boom");
  ASSERT_NE(e->GetError(), nullptr);
  EXPECT_EQ(e->GetError()->Text(), "boom");
  EXPECT_EQ(e->Text(), "Code: 42, Message: boom, Error: boom");
}

TEST(TeskError, TextShowsAbsentCodeAndAbsentCause) {
  static TeskError* const e = NewTeskError("m", std::nullopt);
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
  b->SetError(MakeError("other cause"));
  EXPECT_TRUE(a->Equal(*b));
}

TEST(TeskError, CauseIsReplacedAtomicallyUnderConcurrentReaders) {
  static TeskError* const e = NewTeskError("race", 1);
  const std::string longA(512, 'a'), longB(512, 'b');
  std::atomic<bool> started{false}, stop{false};
  std::thread writer([&] {
    while (!started) std::this_thread::yield();
    for (int i = 0; i < 20000; ++i) e->SetError(MakeError(i % 2 ? longA : longB));
    stop = true;
  });
  started = true;
  do {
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
  EXPECT_TRUE(out.starts_with("[teskerror.cpp:")) << out;
  EXPECT_NE(out.find(" tesk::TeskError::PrintWithCaller] "), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(
      "] Code: 2, Message: Not found HOME Directory, Error: Not found HOME Directory\n"))
      << out;
}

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
  const std::string stamp = "[teskerror_test.cpp:" + std::to_string(reportLine) +
                            " tesk::(anonymous namespace)::ReportFromHere] ";
  EXPECT_TRUE(out.starts_with(stamp)) << out;
  EXPECT_TRUE(out.ends_with("] Code: 0, Message: This Is Error Test, Error: This Is Error Test\n"));
}

TEST(PrintWithCaller, DepthBeyondTheStackPrintsNothing) {
  testsupport::StdoutCapture capture;
  TESKERRTest->PrintWithCaller(100000);
  EXPECT_EQ(capture.Stop(), "");
}

TEST(PrintWithCaller, AbsentCauseShowsTheMissingOperandMarker) {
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
