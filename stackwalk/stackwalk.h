// stackwalk: the source position of a call site a given number of levels up
// the calling thread's stack.
//
// Levels count calls as written in the source: a call that the compiler
// inlined is still a level of its own, because positions are resolved from the
// program's DWARF debug information (including its inline records). Programs
// must therefore be built with debug information (-g); without it no level is
// found.
//
// Thread-safe: the debug information is read once per process, lazily, and
// shared by all threads.
#pragma once

#include <optional>
#include <string>

namespace stackwalk {

struct CallSite {
  std::string file;  // source file path as recorded in the debug information
  int line = 0;      // line number of the call inside `file`
  // Readable qualified name without parameter list ("tesk::TeskError::PrintWithCaller");
  // empty when unknown. A function with internal linkage that was inlined is
  // known only by its bare name, as its debug information records it.
  std::string function;
};

// Position of the call site `depth` levels above the caller of CallerAt:
// depth 0 is the statement that calls CallerAt, depth 1 the statement that
// called the function containing it, and so on. Returns nothing when the
// stack has no such level or the level has no source position (frames of
// libraries built without debug information, the C run-time start-up code).
std::optional<CallSite> CallerAt(int depth);

// Turns a symbol name as the debug information spells it (a mangled linkage
// name or a plain name) into the readable qualified form used in reports:
// demangled, without parameter list, cv- or ref-qualifiers.
// "_ZN4tesk9TeskError15PrintWithCallerEi" gives "tesk::TeskError::PrintWithCaller".
std::string ReadableFunctionName(const char* symbol);

}  // namespace stackwalk
