// teskerror: the error record that every module of the installation uses.
//
// A failing operation hands out a pointer to a TeskError (null means
// success). Predefined errors (teskerrordef.h) are process-wide records built
// before main; a failure attaches its lower-level cause with SetError and
// hands out the shared pointer, so every holder sees the latest cause.
//
//   if (TeskError* e = Something(); e != nullptr) e->PrintWithCaller(1);
//   TESKERRFileOpen->SetErrorAndPrint(MakePathError("open", path, errno), 1);
//
// Records are never freed. Replacing a cause is one indivisible step: a
// concurrent GetError or PrintWithCaller sees the old cause or the new one,
// never a half-written one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sysio/internal/mutex.h"

namespace tesk {

// An error value: an immutable text describing what went wrong
// ("open /x/config/teskov.xml: no such file or directory").
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// A cause as handed around: shared, immutable, possibly absent (null).
using ErrorValue = std::shared_ptr<const Error>;

// Makes a plain error value with the given text.
[[nodiscard]] ErrorValue MakeError(std::string text);

// A cause for a failed system call on a path: "<op> <path>: <description>",
// the description being the system's text for `errnum` in lower case, for
// example "open /x/config/teskov.xml: no such file or directory".
[[nodiscard]] ErrorValue MakePathError(std::string_view op, std::string_view path, int errnum);

// Every code in this system is a signed 64-bit integer; an absent code is
// printed as "<nil>".
using ErrorCode = std::optional<std::int64_t>;

class TeskError {
 public:
  TeskError(std::string message, ErrorCode code);
  TeskError(const TeskError&) = delete;
  TeskError& operator=(const TeskError&) = delete;

  // Replaces the cause, in place; `baseError` may be null (absent cause).
  // Code and message never change.
  void SetError(ErrorValue baseError) TESK_EXCLUDES(errMutex);
  [[nodiscard]] ErrorValue GetError() const TESK_EXCLUDES(errMutex);
  ErrorCode GetCode() const { return code; }
  const std::string& GetMessage() const { return message; }

  // "Code: %v, Message: %s, Error: %s" filled from one snapshot of the record:
  // the code in decimal or "<nil>", the message, and the cause's text or the
  // missing-cause marker kMissingCause.
  std::string Text() const TESK_EXCLUDES(errMutex) { return TextWith(GetError()); }

  // Writes "[file:line function] <Text()>" as one line on standard output.
  // The position is the call site `depth` levels up the stack: depth 0 is the
  // statement inside PrintWithCaller that asks for its position, depth 1 the
  // statement that called PrintWithCaller, and so on. File and function are
  // cut after their last "/". A level whose source position is unknown (a
  // stripped program) prints "[???:0 function]", the function from the symbol
  // table or empty. Only when the stack has no such level is nothing printed.
  // A failure to write is ignored.
  //
  // Inlined into the caller, so that the report is never the caller's last
  // act, whatever the caller's optimisation: a last call may be compiled as a
  // jump (sibling-call optimisation), which takes the caller's own level off
  // the stack, and depth 1 would then name the caller's caller.
  //
  // Depth 2 and more count the levels above the caller as written only where
  // each of them made a real call: the installed package therefore compiles
  // its consumers with -fno-optimize-sibling-calls (the CMake target
  // teskov::teskerror and teskov.pc's Cflags). A consumer that wants the
  // optimisation back sets the target property TESKOV_SIBLING_CALLS on its
  // target, or puts -foptimize-sibling-calls after the pkg-config flags; its
  // reports at depth 0 and 1 stay exact.
  [[gnu::always_inline]] inline void PrintWithCaller(int depth) const TESK_EXCLUDES(errMutex) {
    PrintWithCaller(depth, Report{});
    __asm__ __volatile__("");  // keeps the call above from being the caller's last act
  }

  // SetError(baseError), then the report of PrintWithCaller(depth) with the
  // same depth rule: depth 1 is the statement that called SetErrorAndPrint.
  // The report shows `baseError` itself, even when another thread replaces
  // the cause in between: each caller's report names its own cause.
  [[gnu::always_inline]] inline void SetErrorAndPrint(ErrorValue baseError, int depth)
      TESK_EXCLUDES(errMutex) {
    const ErrorValue shown = baseError;
    SetError(std::move(baseError));
    PrintWithCaller(depth, Report{&shown});
    __asm__ __volatile__("");  // as in PrintWithCaller
  }

  // Writes Text() as one line on standard output, without position.
  void Print() const TESK_EXCLUDES(errMutex);

  // Same code and same message: the same kind of failure, whatever its cause.
  bool Equal(const TeskError& other) const;

 private:
  // The report of the two operations above, out of line: depth 0 is its own
  // statement that asks for the position, and the inlined operation that
  // called it is no level of the walk (stackwalk's transparent functions).
  // With `cause` set, the report shows that cause rather than the one held.
  struct Report {
    const ErrorValue* cause = nullptr;
  };
  void PrintWithCaller(int depth, Report) const TESK_EXCLUDES(errMutex);

  // Text() with `cause` in the cause's place.
  std::string TextWith(const ErrorValue& cause) const;

  const ErrorCode code;
  const std::string message;
  // Guards `err` only: a cause is swapped or copied whole, and released outside it.
  mutable sysio::internal::Mutex errMutex;
  ErrorValue err TESK_GUARDED_BY(errMutex);
};

// Builds a new record whose message is `errString`, whose code is `code` and
// whose cause is a plain error with the text `errString`. Never fails; the
// record lives until the process ends.
TeskError* NewTeskError(std::string errString, ErrorCode code);

// The text that stands for a missing cause wherever a cause is formatted (a
// report's "Error:" field, a log record's "%s" operand).
inline constexpr std::string_view kMissingCause = "%!s(<nil>)";

}  // namespace tesk
