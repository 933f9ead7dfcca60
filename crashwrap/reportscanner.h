// ReportScanner: splits a child's error stream into ordinary output and a crash report.
//
// The crash report begins with kReportMarker at the start of a line (the first byte of
// the stream or the byte after a '\n') and runs to the end of the stream. Everything
// before it is ordinary output, handed out as soon as it is known not to begin a report;
// a marker in the middle of a line is ordinary output. The reporter writes one '\n'
// before the marker so that the marker starts a line even after output that ended
// mid-line; when that '\n' would form an empty line of its own just before the marker,
// the scanner drops it, so the child's output reads exactly as the child wrote it.
//
// Bytes may arrive split anywhere, including inside the marker. At most the length of
// the marker plus one byte is held back from ordinary output at any time.
//
// The report is held in memory up to kMaxReportBytes; the start is kept, the rest
// dropped, and Finish ends the kept part with a line that says how much was cut.
//
// Not thread-safe: one scanner belongs to one reader.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace crashwrap {

// The first bytes of every crash report; it is followed by a description of the crash.
inline constexpr std::string_view kReportMarker = "teskov crash report:";

// The most of a report that is held: a crash report is a few kilobytes; a child that
// writes on after its marker must not make the parent take its size in memory.
inline constexpr std::size_t kMaxReportBytes = 1u << 20;

class ReportScanner {
 public:
  // Takes the next bytes of the stream; returns the ordinary output that they release.
  std::string Feed(std::string_view bytes);

  // Ends the stream; returns any ordinary output still held back. A report that was
  // cut gets its closing line "[crash report cut: N more bytes not kept]".
  std::string Finish();

  // Whether a report has begun.
  bool HasReport() const { return inReport_; }

  // The report from its marker to the bytes fed so far (at most kMaxReportBytes, plus
  // the closing line after Finish); empty when none has begun.
  const std::string& Report() const { return report_; }

 private:
  void FeedByte(char c, std::string& out);
  void AppendToReport(std::string_view bytes);

  bool atLineStart_ = true;
  bool inReport_ = false;
  std::string pending_;  // bytes at a line start that may still begin a report
  std::string report_;
  std::size_t cut_ = 0;  // bytes of the report that were not kept
};

}  // namespace crashwrap
