#include "stackwalk/stackwalk.h"

#include <backtrace.h>
#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace stackwalk {
namespace {

backtrace_state* State() {
  // One state per process; libbacktrace reads the executable's debug
  // information on first use and is safe to use from several threads.
  static backtrace_state* state = backtrace_create_state(
      nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  return state;
}

// One level of the walk. The walker reports the levels that the compiler
// inlined into a function before that function itself, all with the same pc.
struct Frame {
  uintptr_t pc = 0;
  const char* file = nullptr;
  int line = 0;
  const char* function = nullptr;
};

struct Search {
  int wanted = 0;  // index of the requested level
  int seen = 0;
  Frame frame;
  bool reached = false;
  bool inlined = false;  // the requested level was inlined into the next one
};

int OnFrame(void* data, uintptr_t pc, const char* filename, int lineno, const char* function) {
  auto* search = static_cast<Search*>(data);
  const int index = search->seen++;
  if (index < search->wanted) return 0;
  if (index == search->wanted) {
    search->frame = Frame{pc, filename, lineno, function};
    search->reached = true;
    return 0;  // look at one more level to learn whether this one was inlined
  }
  search->inlined = (pc == search->frame.pc);
  return 1;
}

void OnSymbol(void* data, uintptr_t /*pc*/, const char* symname, uintptr_t, uintptr_t) {
  if (symname != nullptr) *static_cast<std::string*>(data) = symname;
}

// The debug information often names a function by its bare name ("TestBody");
// the symbol table of an out-of-line function has the full mangled name, so it
// is preferred wherever it applies.
std::string FunctionName(backtrace_state* state, const Search& search) {
  const char* debugName = search.frame.function;
  if (debugName != nullptr && std::string_view(debugName).starts_with("_Z")) {
    return ReadableFunctionName(debugName);
  }
  if (!search.inlined) {
    std::string symbol;
    backtrace_syminfo(
        state, search.frame.pc, OnSymbol, [](void*, const char*, int) {}, &symbol);
    if (!symbol.empty()) return ReadableFunctionName(symbol.c_str());
  }
  return debugName != nullptr ? ReadableFunctionName(debugName) : "";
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
// the walker reports inlined frames separately, so the count holds either way.
[[gnu::noinline]] std::optional<CallSite> CallerAt(int depth) {
  if (depth < 0) return std::nullopt;
  backtrace_state* state = State();
  if (state == nullptr) return std::nullopt;
  Search search;
  search.wanted = depth + 1;  // +1 skips CallerAt's own frame
  backtrace_full(
      state, 0, OnFrame, [](void*, const char*, int) {}, &search);
  if (!search.reached || search.frame.file == nullptr) return std::nullopt;
  return CallSite{search.frame.file, search.frame.line, FunctionName(state, search)};
}

}  // namespace stackwalk
