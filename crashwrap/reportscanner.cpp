#include "crashwrap/reportscanner.h"

namespace crashwrap {
namespace {

bool IsPrefixOf(std::string_view prefix, std::string_view whole) {
  return prefix.size() <= whole.size() && whole.substr(0, prefix.size()) == prefix;
}

// The marker as the reporter writes it, after its separating line end.
bool BeginsReport(std::string_view pending, bool& complete) {
  const std::string_view marker = kReportMarker;
  if (pending == marker ||
      (pending.size() == marker.size() + 1 && pending[0] == '\n' && pending.substr(1) == marker)) {
    complete = true;
    return true;
  }
  complete = false;
  return IsPrefixOf(pending, marker) ||
         (!pending.empty() && pending[0] == '\n' && IsPrefixOf(pending.substr(1), marker));
}

}  // namespace

std::string ReportScanner::Feed(std::string_view bytes) {
  std::string out;
  if (inReport_) {
    AppendToReport(bytes);
    return out;
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (inReport_) {
      AppendToReport(bytes.substr(i));
      break;
    }
    FeedByte(bytes[i], out);
  }
  return out;
}

void ReportScanner::FeedByte(char c, std::string& out) {
  if (!atLineStart_) {
    out += c;
    atLineStart_ = (c == '\n');
    return;
  }
  pending_ += c;
  bool complete = false;
  if (BeginsReport(pending_, complete)) {
    if (complete) {
      inReport_ = true;
      report_ = kReportMarker;
      pending_.clear();
    }
    return;
  }
  // The held bytes begin no report. A leading '\n' is an empty line of its own; the bytes
  // after it start the next line and are scanned again. Otherwise the held bytes are the
  // start of an ordinary line, which can hold a '\n' only as its last byte.
  std::string held;
  held.swap(pending_);
  if (held[0] == '\n') {
    out += '\n';
    for (std::size_t i = 1; i < held.size(); ++i) FeedByte(held[i], out);
    return;
  }
  out += held;
  atLineStart_ = (held.back() == '\n');
}

void ReportScanner::AppendToReport(std::string_view bytes) {
  const std::size_t room = kMaxReportBytes - report_.size();
  if (bytes.size() > room) {
    cut_ += bytes.size() - room;
    bytes = bytes.substr(0, room);
  }
  report_.append(bytes);
}

std::string ReportScanner::Finish() {
  if (cut_ > 0) {
    if (!report_.empty() && report_.back() != '\n') report_ += '\n';
    report_ += "[crash report cut: " + std::to_string(cut_) + " more bytes not kept]\n";
    cut_ = 0;
  }
  std::string out;
  out.swap(pending_);
  return out;
}

}  // namespace crashwrap
