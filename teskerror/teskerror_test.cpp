#include "teskerror/teskerror.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "teskerror/teskerrordef.h"

namespace tesk {
namespace {

// Runs `body` with standard output redirected to a temporary file and returns
// what it wrote.
template <typename Body>
std::string CaptureStdout(Body body) {
  char path[] = "/tmp/teskerror_stdout_XXXXXX";
  const int file = mkstemp(path);
  const int saved = dup(STDOUT_FILENO);
  dup2(file, STDOUT_FILENO);
  body();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string out;
  char buf[4096];
  lseek(file, 0, SEEK_SET);
  for (ssize_t n; (n = read(file, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(file);
  unlink(path);
  return out;
}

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
  const std::string out = CaptureStdout([] { TESKERRNotFoundHome->PrintWithCaller(0); });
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
  const std::string out = CaptureStdout(ReportFromHere);
  const std::string stamp = "[teskerror_test.cpp:" + std::to_string(reportLine) +
                            " tesk::(anonymous namespace)::ReportFromHere] ";
  EXPECT_TRUE(out.starts_with(stamp)) << out;
  EXPECT_TRUE(out.ends_with("] Code: 0, Message: This Is Error Test, Error: This Is Error Test\n"));
}

TEST(PrintWithCaller, DepthBeyondTheStackPrintsNothing) {
  EXPECT_EQ(CaptureStdout([] { TESKERRTest->PrintWithCaller(100000); }), "");
}

TEST(PrintWithCaller, AbsentCauseShowsTheMissingOperandMarker) {
  static TeskError* const e = NewTeskError("teskconfig: Not Found The Config File ", 1000);
  e->SetError(nullptr);
  const std::string out = CaptureStdout([] { e->PrintWithCaller(1); });
  EXPECT_TRUE(out.ends_with(
      "] Code: 1000, Message: teskconfig: Not Found The Config File , Error: %!s(<nil>)\n"))
      << out;
}

}  // namespace
}  // namespace tesk
