// text: how the programs put outside input and failures into an operator's line.
//
//   OperatorLine     "program: what failed: reason", the one form of every error
//                    line that loader, sentry, stopper and the crash wrapper print
//   SystemErrorText  the reason for a system error number, as every line and
//                    cause spells it
//   Quote            a value shown inside such a line, so that it stays one line
//   BaseName         the last element of a path, as stamps show a source file
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sysio {

// "program: what: reason". `what` names the step that failed in the operator's
// words ("child cannot be started: fork"), `reason` says why (the system's text).
[[nodiscard]] std::string OperatorLine(std::string_view program, std::string_view what,
                                       std::string_view reason);

// The system's description of `errnum` in lower case: "no such file or
// directory", "permission denied", "unknown error 4242". Every reason that the
// programs print or log is spelled this way, whichever layer produced it.
// Thread-safe.
[[nodiscard]] std::string SystemErrorText(int errnum);

struct QuoteOptions {
  // Bytes of the value shown at most; a longer value ends in "..." inside the quotes.
  std::size_t maxBytes = std::string_view::npos;
  // Escape bytes from 0x7f up as \xNN too. Off where the value is UTF-8 text that
  // the reader should see as written (a configuration value); on where it may be
  // any bytes at all (a command-line argument).
  bool escapeHighBytes = true;
};

// `value` in double quotes, with '"' and '\\' escaped, line feed, carriage return
// and tab as \n, \r and \t, and every other control byte as \xNN (lower-case hex).
[[nodiscard]] std::string Quote(std::string_view value, QuoteOptions options = {});

// The last element of `path`: what follows its last '/', all of it when it has
// none ("src/main.cpp" -> "main.cpp", "dir/" -> "").
[[nodiscard]] std::string_view BaseName(std::string_view path);

}  // namespace sysio
