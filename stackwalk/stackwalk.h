// stackwalk: the source position of a call site a given number of levels up
// the calling thread's stack, and the source frames of a code address.
//
// Levels count calls as written in the source: a call that the compiler
// inlined is still a level of its own, because positions are resolved from the
// program's DWARF debug information (including its inline records). Without
// debug information (a stripped program) a level is one machine frame, its
// source position is unknown and its function is named from the symbol table
// when that knows it.
//
// The program's own executable file is found through /proc/self/exe, or, when
// /proc is not mounted, through the path that the kernel's auxiliary vector
// recorded at start (made absolute against the working directory of that
// moment, so a later chdir does not mislead the walker).
//
// Thread-safe: the debug information is read once per process, lazily, and
// shared by all threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace stackwalk {

struct CallSite {
  // Source file path as recorded in the debug information; empty when the
  // level has no known source position.
  std::string file;
  int line = 0;  // line number of the call inside `file`; 0 when unknown
  // Readable qualified name without parameter list ("tesk::TeskError::PrintWithCaller");
  // empty when unknown. A function with internal linkage that was inlined is
  // known only by its bare name, as its debug information records it.
  std::string function;
};

// Position of the call site `depth` levels above the caller of CallerAt:
// depth 0 is the statement that calls CallerAt, depth 1 the statement that
// called the function containing it, and so on. Returns nothing only when the
// stack has no such level (or depth is negative); a level without a known
// source position gives an empty file and line 0.
//
// An inlined call of a function named in `transparent` is no level: such a
// function is a wrapper that is always inlined into its callers, and a caller's
// statement that calls it counts as calling what it wraps. Whether the wrapper
// is a level of its own would otherwise depend on the caller's build: it is
// one where the caller has debug information (which records the inlined
// call) and none where the caller has not. Names are readable qualified names
// ("tesk::TeskError::PrintWithCaller"); a frame that the debug information
// names by its bare name ("PrintWithCaller") matches the last part of one.
std::optional<CallSite> CallerAt(int depth, std::span<const std::string_view> transparent = {});

// One source frame of a code address.
struct SourceFrame {
  std::string file;      // empty when unknown
  int line = 0;          // 0 when unknown
  std::string function;  // readable name as in CallSite; empty when unknown
  bool inlined = false;  // this call was inlined into the next frame
};

// The source frames at code address `pc` of this process, innermost first:
// every inlined call, then the function that holds the code. Gives one frame
// with what the symbol table knows when there is no debug information, and
// nothing when not even the symbol table knows the address. `pc` should lie
// inside the instruction in question (for a return address, one byte before).
std::vector<SourceFrame> FramesAt(std::uintptr_t pc);

// Turns a symbol name as the debug information spells it (a mangled linkage
// name or a plain name) into the readable qualified form used in reports:
// demangled, without parameter list, cv- or ref-qualifiers.
// "_ZN4tesk9TeskError15PrintWithCallerEi" gives "tesk::TeskError::PrintWithCaller".
std::string ReadableFunctionName(const char* symbol);

}  // namespace stackwalk
