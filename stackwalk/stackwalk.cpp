#include "stackwalk/stackwalk.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <limits.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace stackwalk {
namespace {

// The executable's path as the kernel recorded it at exec (AT_EXECFN), made
// absolute against the working directory at start. Filled before main runs,
// so that a chdir of the program cannot turn a relative path into a wrong one.
char gStartExecutable[PATH_MAX];

[[gnu::constructor]] void RememberStartExecutable() {
  const auto* execfn = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (execfn == nullptr || execfn[0] == '\0') return;
  std::size_t used = 0;
  if (execfn[0] != '/') {
    if (::getcwd(gStartExecutable, sizeof gStartExecutable) == nullptr) {
      gStartExecutable[0] = '\0';
      return;
    }
    used = std::strlen(gStartExecutable);
    if (used + 1 >= sizeof gStartExecutable) {
      gStartExecutable[0] = '\0';
      return;
    }
    gStartExecutable[used++] = '/';
  }
  const std::size_t length = std::strlen(execfn);
  if (used + length >= sizeof gStartExecutable) {
    gStartExecutable[0] = '\0';
    return;
  }
  std::memcpy(gStartExecutable + used, execfn, length + 1);
}

// /proc/self/exe names the running image even after its file was replaced;
// the start path serves where /proc is not mounted.
const char* ExecutableFile() {
  static const char kProcExe[] = "/proc/self/exe";
  if (::access(kProcExe, R_OK) == 0 || gStartExecutable[0] == '\0') return kProcExe;
  return gStartExecutable;
}

backtrace_state* State() {
  // One state per process; libbacktrace reads the executable's debug
  // information on first use and is safe to use from several threads.
  static backtrace_state* state = backtrace_create_state(
      ExecutableFile(), /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  return state;
}

void IgnoreError(void*, const char*, int) {}

// What libbacktrace reports for one source frame; the texts live as long as
// the state.
struct RawFrame {
  const char* file = nullptr;
  int line = 0;
  const char* function = nullptr;
};

// The frames at one pc, innermost inlined call first. An address that not
// even the symbol table knows gives no frame.
struct Chain {
  RawFrame frames[64];
  int count = 0;
};

int OnPcInfo(void* data, uintptr_t, const char* filename, int lineno, const char* function) {
  auto* chain = static_cast<Chain*>(data);
  if (chain->count == static_cast<int>(std::size(chain->frames))) return 1;
  chain->frames[chain->count++] = RawFrame{filename, lineno, function};
  return 0;
}

// The source frames at `pc`; a pc that nothing knows still gives one empty
// frame, so that it counts as one level.
Chain ChainAt(backtrace_state* state, uintptr_t pc) {
  Chain chain;
  backtrace_pcinfo(state, pc, OnPcInfo, IgnoreError, &chain);
  if (chain.count == 0) chain.frames[chain.count++] = RawFrame{};
  return chain;
}

void OnSymbol(void* data, uintptr_t /*pc*/, const char* symname, uintptr_t, uintptr_t) {
  if (symname != nullptr) *static_cast<std::string*>(data) = symname;
}

// The debug information often names a function by its bare name ("TestBody");
// the symbol table of an out-of-line function has the full mangled name, so it
// is preferred wherever it applies. Without either, the dynamic symbol table
// may still know an exported function.
std::string FunctionName(backtrace_state* state, uintptr_t pc, const RawFrame& frame,
                         bool inlined) {
  const char* debugName = frame.function;
  if (debugName != nullptr && std::string_view(debugName).starts_with("_Z")) {
    return ReadableFunctionName(debugName);
  }
  if (!inlined) {
    std::string symbol;
    backtrace_syminfo(state, pc, OnSymbol, IgnoreError, &symbol);
    if (symbol.empty()) {
      Dl_info info{};
      if (::dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_sname != nullptr) {
        symbol = info.dli_sname;
      }
    }
    if (!symbol.empty()) return ReadableFunctionName(symbol.c_str());
  }
  return debugName != nullptr ? ReadableFunctionName(debugName) : "";
}

SourceFrame MakeSourceFrame(backtrace_state* state, uintptr_t pc, const RawFrame& frame,
                            bool inlined) {
  SourceFrame out;
  if (frame.file != nullptr) {
    out.file = frame.file;
    out.line = frame.line;
  }
  out.function = FunctionName(state, pc, frame, inlined);
  out.inlined = inlined;
  return out;
}

// Walks the machine frames with the unwinder, which needs no debug
// information, and expands each into its source frames. A machine frame that
// nothing knows still counts as one level.
struct Search {
  backtrace_state* state = nullptr;
  int wanted = 0;  // index of the requested level
  int seen = 0;
  std::span<const std::string_view> transparent;  // inlined calls that are no level
  std::optional<SourceFrame> found;
};

// Whether `frame`, an inlined call, calls one of the `transparent` functions.
bool IsTransparent(const RawFrame& frame, std::span<const std::string_view> transparent) {
  if (transparent.empty() || frame.function == nullptr) return false;
  const std::string_view debugName = frame.function;
  const std::string readable =
      debugName.starts_with("_Z") ? ReadableFunctionName(frame.function) : std::string(debugName);
  for (const std::string_view name : transparent) {
    if (readable == name) return true;
    const auto colons = name.rfind("::");
    if (readable.find("::") == std::string::npos && colons != std::string_view::npos &&
        readable == name.substr(colons + 2)) {
      return true;
    }
  }
  return false;
}

int OnPc(void* data, uintptr_t pc) {
  auto* search = static_cast<Search*>(data);
  const Chain chain = ChainAt(search->state, pc);
  for (int i = 0; i < chain.count; ++i) {
    const bool inlined = i + 1 < chain.count;
    if (inlined && IsTransparent(chain.frames[i], search->transparent)) continue;
    if (search->seen++ == search->wanted) {
      search->found = MakeSourceFrame(search->state, pc, chain.frames[i], inlined);
      return 1;
    }
  }
  return 0;
}

// Removes clone suffixes (" [clone .constprop.0]"), trailing cv- and
// ref-qualifiers, a trailing "(...)" parameter list and the return type that
// demangled template functions start with.
std::string_view WithoutParameters(std::string_view name) {
  while (name.ends_with(']')) {
    const auto clone = name.rfind(" [clone ");
    if (clone == std::string_view::npos) break;
    name = name.substr(0, clone);
  }
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (std::string_view suffix : {" const", " volatile", " &&", " &", " noexcept"}) {
      if (name.ends_with(suffix)) {
        name.remove_suffix(suffix.size());
        trimmed = true;
      }
    }
  }
  if (name.ends_with(')')) {
    int nesting = 0;
    for (std::size_t i = name.size(); i-- > 0;) {
      if (name[i] == ')') ++nesting;
      if (name[i] == '(' && --nesting == 0) {
        name = name.substr(0, i);
        break;
      }
    }
  }
  // A blank outside any brackets separates a return type from the name.
  int nesting = 0;
  for (std::size_t i = name.size(); i-- > 0;) {
    const char c = name[i];
    if (c == ')' || c == '>' || c == ']' || c == '}') ++nesting;
    if (c == '(' || c == '<' || c == '[' || c == '{') --nesting;
    if (c == ' ' && nesting == 0) return name.substr(i + 1);
  }
  return name;
}

}  // namespace

std::string ReadableFunctionName(const char* symbol) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(symbol, nullptr, nullptr, &status), &std::free);
  // A name that is not mangled is already as readable as it gets ("main",
  // "operator()"); only a demangled name carries a parameter list.
  if (status != 0 || !demangled) return symbol;
  return std::string(WithoutParameters(demangled.get()));
}

// Kept out of line so that frame 0 of the walk is always this function;
// inlined frames are expanded separately, so the count holds either way.
[[gnu::noinline]] std::optional<CallSite> CallerAt(int depth,
                                                   std::span<const std::string_view> transparent) {
  if (depth < 0) return std::nullopt;
  backtrace_state* state = State();
  if (state == nullptr) return std::nullopt;
  Search search;
  search.state = state;
  search.wanted = depth + 1;  // +1 skips CallerAt's own frame
  search.transparent = transparent;
  backtrace_simple(state, 0, OnPc, IgnoreError, &search);
  if (!search.found) return std::nullopt;
  return CallSite{std::move(search.found->file), search.found->line,
                  std::move(search.found->function)};
}

std::vector<SourceFrame> FramesAt(std::uintptr_t pc) {
  std::vector<SourceFrame> frames;
  backtrace_state* state = State();
  if (state == nullptr) return frames;
  const Chain chain = ChainAt(state, pc);
  for (int i = 0; i < chain.count; ++i) {
    SourceFrame frame = MakeSourceFrame(state, pc, chain.frames[i], i + 1 < chain.count);
    if (frame.file.empty() && frame.function.empty()) continue;
    frames.push_back(std::move(frame));
  }
  return frames;
}

}  // namespace stackwalk
