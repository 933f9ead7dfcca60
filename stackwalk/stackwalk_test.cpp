#include "stackwalk/stackwalk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testsupport/child.h"
#include "testsupport/files.h"
#include "testsupport/subprocess.h"
#include "testsupport/tempdir.h"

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

namespace probe {
constexpr std::string_view kTransparent[] = {"probe::Wrapper"};

[[gnu::noinline]] std::optional<stackwalk::CallSite> WrappedWalk(int depth) {
  return stackwalk::CallerAt(depth, kTransparent);
}

[[gnu::always_inline]] inline std::optional<stackwalk::CallSite> Wrapper(int depth) {
  return WrappedWalk(depth);
}
}  // namespace probe

namespace {
using probe::HereInlined;

TEST(StackWalk, DepthZeroIsTheStatementCallingCallerAt) {
  auto [site, line] = HereOutOfLine(0);
  ASSERT_TRUE(site.has_value());
  EXPECT_EQ(std::filesystem::path(site->file).filename(), "stackwalk_test.cpp");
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

// An always-inlined wrapper named as transparent is no level: depth 1 of the
// function it wraps is the statement that called the wrapper.
TEST(StackWalk, TransparentInlinedCallsAreNoLevels) {
  // clang-format off
  const auto site = probe::Wrapper(1); const int callLine = __LINE__;
  // clang-format on
  ASSERT_TRUE(site.has_value());
  EXPECT_EQ(site->line, callLine);
  EXPECT_EQ(site->function,
            "(anonymous namespace)::StackWalk_TransparentInlinedCallsAreNoLevels_Test::TestBody");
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

// The line of the probe's source that ends with `marker`; -1 when none does.
int ProbeLine(const std::string& marker) {
  const int line = testsupport::LineEndingWith(STACKWALK_PROBE_SOURCE, marker);
  return line != 0 ? line : -1;
}

std::string ExpectedProbeOutput() {
  const std::string source = STACKWALK_PROBE_SOURCE;
  return "0 " + source + ":" + std::to_string(ProbeLine("probe: report line")) +
         " probe::Report\n1 " + source + ":" + std::to_string(ProbeLine("probe: main line")) +
         " main\n100000 none\n";
}

testsupport::Outcome RunProbe(std::vector<std::string> argv, std::function<void()> beforeExec = {},
                              std::optional<std::vector<std::string>> env = std::nullopt) {
  return testsupport::RunToEnd(
      {.argv = std::move(argv), .env = std::move(env), .beforeExec = std::move(beforeExec)});
}

TEST(StackWalkProbe, FindsSourcePositionsOfARunningProgram) {
  const auto o = RunProbe({STACKWALK_PROBE, "0", "1", "100000"});
  EXPECT_EQ(o.out, ExpectedProbeOutput()) << o.err;
}

// Without debug information every machine frame is still a level; its
// position is unknown and its name comes from the symbol table (the probe
// exports its functions).
TEST(StackWalkProbe, StrippedProgramStillFindsEveryLevel) {
  testsupport::TempDir dir;
  const std::string copy = dir / "probe";
  ASSERT_EQ(testsupport::StripTo(STACKWALK_PROBE, copy), "");
  const auto o = RunProbe({copy, "0", "1", "100000"});
  EXPECT_EQ(o.out, "0 :0 probe::Report\n1 :0 main\n100000 none\n") << o.err;
}

// With /proc hidden under an empty tmpfs the walker finds its executable
// through the path recorded at exec, also when that path was relative and the
// program changed its directory since.
TEST(StackWalkProbe, FindsItsExecutableWithoutProc) {
  const std::filesystem::path probe = STACKWALK_PROBE;
  const std::string dirName = probe.parent_path().string();
  const std::string result = testsupport::RunInChild(
      [&] {
        const auto o =
            RunProbe({"./" + probe.filename().string(), "chdir", "0", "1", "100000"}, [&dirName] {
              if (::chdir(dirName.c_str()) != 0) ::_exit(125);
            });
        if (o.out != ExpectedProbeOutput()) return "probe printed:\n" + o.out + o.err;
        if (::access("/proc/self/exe", F_OK) == 0) return std::string("/proc is still there");
        return std::string();
      },
      1, "/proc");
  if (const auto why = testsupport::SkipReason(result))
    GTEST_SKIP() << *why << (::geteuid() != 0 ? " (needs root)" : "");
  EXPECT_EQ(result, "");
}

}  // namespace
