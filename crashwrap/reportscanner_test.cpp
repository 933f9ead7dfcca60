/*
 * Checks how the scanner divides an error stream between ordinary output and crash report. Each
 * table entry gives a whole stream and the two parts expected from it; a parameterized test feeds
 * it to a fresh scanner once for each piece size and joins what Feed and Finish return. A separate
 * test looks at single Feed results, to see that ordinary output is not kept until the end.
 */
#include "crashwrap/reportscanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/cases.h"

namespace crashwrap {
namespace {

using testsupport::PrintTo;

struct Case {
  const char* name;
  std::string stream;
  std::string passedThrough;
  std::string report;
};

const std::string kReport = std::string(kReportMarker) + " fatal signal 11 (SIGSEGV)\nframe 1\n";

// In "a\n\n\n\n" before a report, the first '\n' ends the line and the other three are empty
// lines; only the last of these is dropped, which leaves "a\n\n\n".
const std::vector<Case> kCases = {
    {"OrdinaryOutput", "hello\nworld\n", "hello\nworld\n", ""},
    {"ReportAfterLines", "before\n\n" + kReport, "before\n", kReport},
    {"ReportAfterPartialLine", "partial\n" + kReport, "partial\n", kReport},
    {"ReportWithoutSeparator", "before\n" + kReport, "before\n", kReport},
    {"ReportAtStreamStart", kReport, "", kReport},
    {"EmptyLinesBeforeReportKept", "a\n\n\n\n" + kReport, "a\n\n\n", kReport},
    {"MarkerMidLine", "note: " + std::string(kReportMarker) + " not one\n",
     "note: " + std::string(kReportMarker) + " not one\n", ""},
    {"MarkerCutByLineEnd", "teskov crash\nreport: no\n", "teskov crash\nreport: no\n", ""},
    {"UnfinishedMarkerAtEnd", "x\n\nteskov crash rep", "x\n\nteskov crash rep", ""},
    {"EmptyLinesOnly", "\n\n\n", "\n\n\n", ""},
    {"MarkerTwiceStaysInReport", kReport + kReport, "", kReport + kReport},
    {"OutputWithoutLineEnd", "tail", "tail", ""},
};

class ReportScannerTest : public ::testing::TestWithParam<Case> {};

// Feeds the stream in pieces of every size, so that every split point is crossed.
TEST_P(ReportScannerTest, SplitsStreamWhereverItIsCut) {
  const Case& c = GetParam();
  for (std::size_t piece = 1; piece <= c.stream.size() + 1; ++piece) {
    ReportScanner scanner;
    std::string out;
    for (std::size_t at = 0; at < c.stream.size(); at += piece) {
      out += scanner.Feed(std::string_view(c.stream).substr(at, piece));
    }
    // Without this, a stream ending in "teskov crash rep" would lose the bytes still held as a
    // possible marker.
    out += scanner.Finish();
    EXPECT_EQ(out, c.passedThrough) << "pieces of " << piece;
    EXPECT_EQ(scanner.Report(), c.report) << "pieces of " << piece;
    EXPECT_EQ(scanner.HasReport(), !c.report.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, ReportScannerTest, ::testing::ValuesIn(kCases),
                         testsupport::CaseName);

TEST(ReportScanner, ReleasesOrdinaryLinesBeforeTheStreamEnds) {
  ReportScanner scanner;
  EXPECT_EQ(scanner.Feed("first line\nsecond"), "first line\nsecond");
  // "teskov" may still grow into the marker, so it is held; the next "i" rules that out and
  // releases it.
  EXPECT_EQ(scanner.Feed(" part\nteskov"), " part\n");
  EXPECT_EQ(scanner.Feed("ian\n"), "teskovian\n");
}

}  // namespace
}  // namespace crashwrap
