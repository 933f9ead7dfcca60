#include "crashwrap/reportscanner.h"

namespace crashwrap {
namespace {

bool isPrefixOf(std::string_view prefix, std::string_view whole) {
  return prefix.size() <= whole.size() && whole.substr(0, prefix.size()) == prefix;
}

// The marker as the reporter writes it, after its separating line end.
bool beginsReport(std::string_view pending, bool& complete) {
  const std::string_view marker = kReportMarker;
  if (pending == marker ||
      (pending.size() == marker.size() + 1 && pending[0] == '\n' && pending.substr(1) == marker)) {
    complete = true;
    return true;
  }
  complete = false;
  return isPrefixOf(pending, marker) ||
         (!pending.empty() && pending[0] == '\n' && isPrefixOf(pending.substr(1), marker));
}

}  // namespace

std::string ReportScanner::Feed(std::string_view bytes) {
  std::string out;
  if (inReport_) {
    report_.append(bytes);
    return out;
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (inReport_) {
      report_.append(bytes.substr(i));
      break;
    }
    feedByte(bytes[i], out);
  }
  return out;
}

void ReportScanner::feedByte(char c, std::string& out) {
  if (!atLineStart_) {
    out += c;
    atLineStart_ = (c == '\n');
    return;
  }
  pending_ += c;
  bool complete = false;
  if (beginsReport(pending_, complete)) {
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
    for (std::size_t i = 1; i < held.size(); ++i) feedByte(held[i], out);
    return;
  }
  out += held;
  atLineStart_ = (held.back() == '\n');
}

std::string ReportScanner::Finish() {
  std::string out;
  out.swap(pending_);
  return out;
}

}  // namespace crashwrap
