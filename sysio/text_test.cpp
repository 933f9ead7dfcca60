/*
 * Pins the exact text that the helpers return, since each expectation compares a whole string.
 * Quote runs through a table of value, options and expected form, while the other helpers are
 * checked call by call. The tests share no state, so they can run in any order.
 */
#include "sysio/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

TEST(Quote, EscapesEverythingThatCouldBreakALine) {
  struct Case {
    // A std::string rather than a C string, so that the case starting with a zero byte keeps all
    // three of its bytes.
    std::string value;
    sysio::QuoteOptions options;
    std::string quoted;
  };
  // With a limit of 4, "abcde" is cut and gets the dots, while "abcd" fits exactly and gets none.
  const sysio::QuoteOptions utf8{.maxBytes = 4, .escapeHighBytes = false};
  const Case cases[] = {
      {"abc", {}, "\"abc\""},
      {"", {}, "\"\""},
      {" 4 2 ", {}, "\" 4 2 \""},
      {"a\"b\\c", {}, "\"a\\\"b\\\\c\""},
      {"1\n2\r3\t4", {}, "\"1\\n2\\r3\\t4\""},
      {std::string("\0\x1b\x7f", 3), {}, "\"\\x00\\x1b\\x7f\""},
      {"\xea\xb0\x80", {}, "\"\\xea\\xb0\\x80\""},
      // UTF-8 text stays readable, control bytes do not pass, and a long value is cut.
      {"\xea\xb0\x80", utf8, "\"\xea\xb0\x80\""},
      {"a\x01\x7f", utf8, "\"a\\x01\x7f\""},
      {"abcde", utf8, "\"abcd...\""},
      {"abcd", utf8, "\"abcd\""},
  };
  for (const auto& [value, options, quoted] : cases) {
    EXPECT_EQ(sysio::Quote(value, options), quoted);
  }
}

TEST(OperatorLine, NamesProgramStepAndReason) {
  EXPECT_EQ(sysio::OperatorLine("crashwrap", "child cannot be started: fork", "resource busy"),
            "crashwrap: child cannot be started: fork: resource busy");
}

// Every layer spells a system reason the same way, so that an operator reads
// one convention from every program.
TEST(SystemErrorText, IsTheSystemsTextInLowerCase) {
  EXPECT_EQ(sysio::SystemErrorText(ENOENT), "no such file or directory");
  EXPECT_EQ(sysio::SystemErrorText(ESRCH), "no such process");
  EXPECT_EQ(sysio::SystemErrorText(EPERM), "operation not permitted");
  EXPECT_EQ(sysio::SystemErrorText(EACCES), "permission denied");
  // A number the system does not know still yields a text, and lowering the case leaves its digits
  // alone.
  EXPECT_EQ(sysio::SystemErrorText(4242), "unknown error 4242");
}

TEST(BaseName, IsWhatFollowsTheLastSlash) {
  EXPECT_EQ(sysio::BaseName("/src/loader/main.cpp"), "main.cpp");
  EXPECT_EQ(sysio::BaseName("main.cpp"), "main.cpp");
  EXPECT_EQ(sysio::BaseName("tesk::TeskError::PrintWithCaller"),
            "tesk::TeskError::PrintWithCaller");
  EXPECT_EQ(sysio::BaseName("log/"), "");
  EXPECT_EQ(sysio::BaseName(""), "");
}

}  // namespace
