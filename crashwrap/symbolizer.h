// Symbolizer: turns the raw frames of a crash report (crashreporter.h) into frames an
// engineer can read: the function, file:line, each inlined call as a frame of its own,
// and the module and offset always.
//
// Frames are resolved in the wrapper's parent after the child has died, never in the
// crashing process: the parent runs the same executable file (the child is started
// from the parent's own image) with the same libraries, so a module offset of the child
// is the same code at the parent's own load address of that module. The parent's
// memory is sound, while the child's may be what caused the crash, and reading debug
// information needs memory and time that a signal handler must not spend.
//
// Thread-safety: SymbolizeWithin forks; call it where no other thread runs.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace crashwrap {

// How long resolving the frames of one report may take before the raw frames are kept:
// reading the debug information of a program of a few megabytes takes a fraction of
// that, with room for a loaded host.
inline constexpr std::chrono::milliseconds kSymbolizeLimit{2000};

// Rewrites every raw frame line "  #<n> 0x<address> <module>+0x<offset>" of `report` whose
// module this process has loaded as
//   "  #<n> <function> at <file>:<line> (<module>+0x<offset>)"
// with one line for each inlined call first, marked "[inlined]" after the position; a
// frame whose file is unknown reads "  #<n> <function> (<module>+0x<offset>)", and one
// that nothing knows keeps its raw form. <module> stays as the report carries it (a
// backslash doubled, a newline as backslash and 'n'; modulename.h), so that a frame is
// still one line; it is read back to the path before it is looked for. Frames are
// numbered anew from 0. Every other line is kept as it is. `ownExecutable` is the path
// under which the main program appears in the report (the path that the child was
// started with).
std::string SymbolizeReport(std::string_view report, std::string_view ownExecutable);

// SymbolizeReport in a helper process of its own, so that neither a fault nor a hang
// while reading debug information can harm the caller. The helper reads on a stack of
// its own size, so that the stack limit that the caller was started with (however small)
// does not end it. Returns `report` unchanged when
// the helper does not deliver within `limit` (it is then killed) or fails.
std::string SymbolizeWithin(const std::string& report, const std::string& ownExecutable,
                            std::chrono::milliseconds limit);

}  // namespace crashwrap
