#include "stackwalk/stackwalk.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each helper reports the line of the statement that calls CallerAt.
[[gnu::noinline]] std::pair<std::optional<stackwalk::CallSite>, int> HereOutOfLine(int depth) {
  return {stackwalk::CallerAt(depth), __LINE__};
}

}  // namespace

namespace probe {
[[gnu::always_inline]] inline std::pair<std::optional<stackwalk::CallSite>, int> HereInlined(
    int depth) {
  return {stackwalk::CallerAt(depth), __LINE__};
}
}  // namespace probe

namespace {
using probe::HereInlined;

std::string BaseName(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

TEST(StackWalk, DepthZeroIsTheStatementCallingCallerAt) {
  auto [site, line] = HereOutOfLine(0);
  ASSERT_TRUE(site.has_value());
  EXPECT_EQ(BaseName(site->file), "stackwalk_test.cpp");
  EXPECT_EQ(site->line, line);
  EXPECT_EQ(site->function, "(anonymous namespace)::HereOutOfLine");
}

TEST(StackWalk, DepthOneIsTheCallersStatement) {
  // clang-format off
  auto [site, line] = HereOutOfLine(1); const int callLine = __LINE__;
  // clang-format on
  ASSERT_TRUE(site.has_value());
  EXPECT_EQ(site->line, callLine);
  EXPECT_EQ(site->function,
            "(anonymous namespace)::StackWalk_DepthOneIsTheCallersStatement_Test::TestBody");
}

TEST(StackWalk, InlinedCallsStillCountAsLevels) {
  // clang-format off
  auto [inner, innerLine] = HereInlined(0);
  auto [outer, outerLine] = HereInlined(1); const int callLine = __LINE__;
  // clang-format on
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(inner->line, innerLine);
  EXPECT_EQ(inner->function, "probe::HereInlined");
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ(outer->line, callLine);
  (void)outerLine;
}

TEST(StackWalk, DepthBeyondTheStackFindsNothing) {
  EXPECT_FALSE(stackwalk::CallerAt(100000).has_value());
  EXPECT_FALSE(stackwalk::CallerAt(-1).has_value());
}

TEST(StackWalk, ReadableFunctionNames) {
  struct Case {
    const char* symbol;
    const char* readable;
  } cases[] = {
      {"_ZN4tesk9TeskError15PrintWithCallerEi", "tesk::TeskError::PrintWithCaller"},
      {"_ZNK4tesk9TeskError10GetMessageEv", "tesk::TeskError::GetMessage"},
      {"_ZZ4mainENKUliE_clEi", "main::{lambda(int)#1}::operator()"},
      {"main", "main"},
      {"plain_c_function", "plain_c_function"},
      {"operator()", "operator()"},
      // A template function's demangled form starts with its return type.
      {"_ZN12_GLOBAL__N_17CaptureIPFvvEEESsT_", "(anonymous namespace)::Capture<void (*)()>"},
      {"_ZN4tesk3runEv.constprop.0", "tesk::run"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stackwalk::ReadableFunctionName(c.symbol), c.readable) << c.symbol;
}

}  // namespace
