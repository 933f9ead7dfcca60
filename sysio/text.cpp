/*
 * Turns values and error numbers into text for a single line of output. An Error without a detail
 * takes its words from SystemErrorText, so both routes spell a system reason alike. OperatorLine
 * joins its parts as given and only Quote escapes, so a value that may hold a line feed must be
 * quoted before it is joined.
 */
#include "sysio/text.h"

#include <cstring>

#include "sysio/result.h"

namespace sysio {

std::string OperatorLine(std::string_view program, std::string_view what, std::string_view reason) {
  std::string line;
  line.reserve(program.size() + what.size() + reason.size() + 4);
  line.append(program).append(": ").append(what).append(": ").append(reason);
  return line;
}

std::string SystemErrorText(int errnum) {
  // The GNU strerror_r: thread-safe, and it hands back either a static text or
  // the one it wrote into buf ("Unknown error N").
  char buf[128];
  std::string text = ::strerror_r(errnum, buf, sizeof buf);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string Error::Text() const {
  return detail.empty() ? SystemErrorText(code) : detail;
}

std::string Quote(std::string_view value, QuoteOptions options) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool cut = value.size() > options.maxBytes;
  std::string quoted = "\"";
  for (const char ch : value.substr(0, options.maxBytes)) {
    // Where char is signed, byte 0xea would be negative: it would count as below 0x20 and index
    // kHex out of range.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        if (c < 0x20 || (options.escapeHighBytes && c >= 0x7f)) {
          quoted += "\\x";
          quoted += kHex[c >> 4];
          quoted += kHex[c & 0xf];
        } else {
          quoted += ch;
        }
    }
  }
  // maxBytes counts bytes before escaping, so the result can be longer than that, and a cut can
  // split a UTF-8 character.
  quoted += cut ? "...\"" : "\"";
  return quoted;
}

std::string_view BaseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace sysio
