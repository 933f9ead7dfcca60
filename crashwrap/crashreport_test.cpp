// What the wrapper's parent makes of a crash report: frames resolved from the child's
// module offsets, raw frames where nothing is known, a bounded report, and a child
// started from the parent's own image even after the file was removed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "crashwrap/reportscanner.h"
#include "crashwrap/symbolizer.h"
#include "crashwrap/testing/reportlines.h"
#include "testsupport/cases.h"
#include "testsupport/files.h"
#include "testsupport/program.h"
#include "testsupport/subprocess.h"
#include "testsupport/tempdir.h"

namespace crashwrap {
namespace {

using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::StartsWith;
using testprog::FrameLines;
using testprog::HandlerReport;
using testsupport::LinesStartingWith;
using testsupport::Outcome;
using testsupport::PrintTo;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::TempDir;

const std::string kProg = CRASHWRAP_TESTPROG;

bool IsHex(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// "  #<n> " followed by what is left, or nothing when the line does not start so.
std::optional<std::string_view> AfterNumber(std::string_view line) {
  if (!line.starts_with("  #")) return std::nullopt;
  const std::size_t space = line.find(' ', 3);
  if (space == std::string_view::npos || space == 3 ||
      line.substr(3, space - 3).find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return line.substr(space + 1);
}

// "  #<n> 0x<address> <module>+0x<offset>"
bool IsRawFrame(std::string_view line, const std::string& module) {
  const auto rest = AfterNumber(line);
  if (!rest || !rest->starts_with("0x")) return false;
  const std::size_t space = rest->find(' ');
  if (space == std::string_view::npos || !IsHex(rest->substr(2, space - 2))) return false;
  const std::string_view tail = rest->substr(space + 1);
  return tail.starts_with(module + "+0x") && IsHex(tail.substr(module.size() + 3));
}

// "  #<n> <function> (<module>+0x<offset>)"
bool IsNamedFrame(std::string_view line, const std::string& module) {
  const auto rest = AfterNumber(line);
  if (!rest) return false;
  const std::size_t open = rest->find(" (" + module + "+0x");
  if (open == std::string_view::npos || open == 0 || !rest->ends_with(")")) return false;
  const std::size_t from = open + 2 + module.size() + 3;
  return IsHex(rest->substr(from, rest->size() - 1 - from));
}

// Without debug information the report keeps its raw frames, module and offset each
// (a function that the program exports is named from its symbol table), and the crash
// takes its usual course.
TEST(CrashReport, StrippedProgramReportsRawFrames) {
  TempDir dir;
  const std::string copy = dir / "stripped prog";
  EXPECT_EQ(testsupport::StripTo(kProg, copy), "");
  const Outcome o = RunProgram(copy, {"segv-deep"});
  const std::string report = HandlerReport(o.out);
  EXPECT_THAT(o.out, EndsWith("handler done\nstatus -1\n"));
  EXPECT_EQ(o.err, report);
  const auto frames = FrameLines(report);
  ASSERT_GE(frames.size(), 3u) << report;
  EXPECT_TRUE(IsRawFrame(frames[0], copy)) << frames[0];
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(IsRawFrame(frames[i], copy) || IsNamedFrame(frames[i], copy)) << frames[i];
    EXPECT_THAT(frames[i], StartsWith("  #" + std::to_string(i) + " "));
  }
}

// A child that writes on after its report's marker is held to the report's bound; the
// kept start and the closing line reach the handler and the error stream alike.
TEST(CrashReport, LongReportIsCutToItsBound) {
  constexpr unsigned long long kFiller = 5ull << 20;
  const Outcome o = RunProgram(kProg, {"long-report", std::to_string(kFiller), "exit", "3"});
  const std::string report = HandlerReport(o.out);
  const std::string head = std::string(kReportMarker) + " long report\n";
  const std::string tail =
      "\n[crash report cut: " + std::to_string(head.size() + kFiller - kMaxReportBytes) +
      " more bytes not kept]\n";
  EXPECT_EQ(report.size(), kMaxReportBytes + tail.size());
  EXPECT_THAT(report, StartsWith(head + "xxxx"));
  EXPECT_THAT(report, EndsWith("x" + tail));
  EXPECT_EQ(o.err, report);
  EXPECT_THAT(o.out, EndsWith("handler done\nstatus 3\n"));
}

struct RemovedImageCase {
  const char* name;
  const char* fileName;  // the program's file in the temporary directory
  bool removeItself;     // the parent removes its own file before it starts the child
};

class RemovedImage : public ::testing::TestWithParam<RemovedImageCase> {};

// The child is started from the running image itself: a removed file (an upgrade) does
// not stop it, and a file named like the system's mark of a removed one is never run in
// its place; the child's program name is the file's path without that mark.
TEST_P(RemovedImage, ChildRunsFromTheParentsOwnImage) {
  TempDir dir;
  const std::string copy = dir / GetParam().fileName;
  std::filesystem::copy_file(kProg, copy);
  const std::string planted = copy + " (deleted)";
  const std::string plantedRan = dir / "planted ran";
  if (GetParam().removeItself) {
    dir.Write(GetParam().fileName + std::string(" (deleted)"),
              "#!/bin/sh\necho ran > '" + plantedRan + "'\n");
    ::chmod(planted.c_str(), 0755);
  }
  const std::string file = dir / "child";
  std::vector<std::string> env = {"CRASHWRAP_TESTPROG_UNLINK_SELF=" +
                                  std::string(GetParam().removeItself ? "1" : "0")};
  const Outcome o = RunProgram({.argv = {copy, "report", file, "exit", "4"}, .env = env});
  EXPECT_EQ(o.out, "status 4\n") << o.err;
  EXPECT_EQ(LinesStartingWith(ReadFile(file), "arg "),
            (std::vector<std::string>{copy, "report", file, "exit", "4"}));
  EXPECT_FALSE(std::filesystem::exists(plantedRan));
}

INSTANTIATE_TEST_SUITE_P(Starts, RemovedImage,
                         ::testing::Values(RemovedImageCase{"FileRemoved", "prog", true},
                                           RemovedImageCase{"FileNamedLikeARemovedOne",
                                                            "prog (deleted)", false}),
                         testsupport::CaseName);

[[gnu::noinline]] int KnownFunction(int x) {
  return x * 3 + 1;
}

std::uintptr_t OwnBias() {
  std::uintptr_t bias = 0;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        *static_cast<std::uintptr_t*>(data) = info->dlpi_addr;
        return 1;  // the first module is the program itself
      },
      &bias);
  return bias;
}

std::string Hex(std::uintptr_t value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lx", static_cast<unsigned long>(value));
  return buf;
}

// Frames of this program (named as the report names it) are resolved; other lines, a
// frame of an unknown module and one without a module keep their text; frames are
// numbered anew.
TEST(Symbolizer, ResolvesFramesOfTheOwnProgramAndKeepsTheRest) {
  const auto pc = reinterpret_cast<std::uintptr_t>(&KnownFunction);
  const std::string offset = Hex(pc - OwnBias());
  const std::string report = std::string(kReportMarker) +
                             " fatal signal 11 (SIGSEGV)\nstack trace:\n"
                             "  #0 0x" +
                             Hex(pc) + " /the program+0x" + offset +
                             "\n  #1 0x1234 /not/loaded.so+0x1234\n  #2 0x99 ?\nafter\n";
  const std::string out = SymbolizeReport(report, "/the program");
  EXPECT_THAT(out, StartsWith(std::string(kReportMarker) +
                              " fatal signal 11 (SIGSEGV)\nstack trace:\n"
                              "  #0 crashwrap::(anonymous namespace)::KnownFunction at "));
  EXPECT_THAT(out,
              ContainsRegex("crashreport_test.cpp:[0-9]+ \\(/the program\\+0x" + offset + "\\)\n"));
  EXPECT_THAT(out, EndsWith("\n  #1 0x1234 /not/loaded.so+0x1234\n  #2 0x99 ?\nafter\n"));
}

struct CarriedCase {
  const char* name;
  std::string path;     // the program's path
  std::string carried;  // how a frame line carries it
  bool resolved;
};

class CarriedModule : public ::testing::TestWithParam<CarriedCase> {};

// A frame's module is read back from its carried form before it is looked for, and the
// resolved line keeps the carried form, so that it stays one line. A backslash that
// starts no escape was not written by the reporter: the frame stays raw.
TEST_P(CarriedModule, IsReadBackAndKeptCarried) {
  const auto pc = reinterpret_cast<std::uintptr_t>(&KnownFunction);
  const std::string offset = Hex(pc - OwnBias());
  const std::string raw = "  #0 0x" + Hex(pc) + " " + GetParam().carried + "+0x" + offset + "\n";
  const std::string out = SymbolizeReport("stack trace:\n" + raw, GetParam().path);
  if (GetParam().resolved) {
    EXPECT_THAT(out,
                StartsWith("stack trace:\n  #0 crashwrap::(anonymous namespace)::KnownFunction"));
    EXPECT_THAT(out, EndsWith(" (" + GetParam().carried + "+0x" + offset + ")\n"));
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
  } else {
    EXPECT_EQ(out, "stack trace:\n" + raw);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, CarriedModule,
    ::testing::Values(CarriedCase{"Newline", "/odd\nname", "/odd\\nname", true},
                      CarriedCase{"Backslash", "/back\\slash", "/back\\\\slash", true},
                      CarriedCase{"BackslashBeforeN", "/a\\n", "/a\\\\n", true},
                      CarriedCase{"Long", "/" + std::string(300, 'p'), "/" + std::string(300, 'p'),
                                  true},
                      CarriedCase{"UnknownEscape", "/bad\\q", "/bad\\q", false},
                      CarriedCase{"TrailingBackslash", "/end\\", "/end\\", false}),
    testsupport::CaseName);

// A helper that cannot deliver in time leaves the raw report.
TEST(Symbolizer, NoTimeLeftKeepsTheRawReport) {
  const auto pc = reinterpret_cast<std::uintptr_t>(&KnownFunction);
  const std::string report =
      "stack trace:\n  #0 0x" + Hex(pc) + " /p+0x" + Hex(pc - OwnBias()) + "\n";
  EXPECT_EQ(SymbolizeWithin(report, "/p", std::chrono::milliseconds(0)), report);
}

}  // namespace
}  // namespace crashwrap
