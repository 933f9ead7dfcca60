#include "crashwrap/symbolizer.h"

#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "crashwrap/loadedrange.h"
#include "crashwrap/modulename.h"
#include "stackwalk/stackwalk.h"
#include "sysio/internal/unique_fd.h"
#include "sysio/io.h"

namespace crashwrap {
namespace {

// A symbolized report is a bounded multiple of the raw one; anything beyond this is
// taken for a fault of the helper.
constexpr std::size_t kMaxSymbolizedBytes = 8u << 20;

// The stack that the helper reads debug information on. Reading DWARF nests deep, and the
// helper would otherwise inherit the stack limit that the wrapped program was started
// with (a program may well run under 32 KiB): the raw frames would be all the operator
// got. A thread's stack of its own is mapped to the size asked, whatever that limit.
constexpr std::size_t kSymbolizeStackBytes = 8u << 20;

struct RawFrame {
  std::string_view module;  // as the report carries it (modulename.h)
  std::uintptr_t offset = 0;
  std::string_view raw;  // the frame's text after its number: "0x<address> <module>+0x<offset>"
};

// 1 to 16 lower-case hexadecimal digits, as the reporter writes them; nothing else (no
// sign, prefix or upper case) is taken.
std::optional<std::uintptr_t> ParseHex(std::string_view text) {
  if (text.empty() || text.size() > 16 ||
      text.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uintptr_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "  #<n> 0x<address> <rest>"; rest is "<module>+0x<offset>" or "?".
std::optional<RawFrame> ParseFrame(std::string_view line) {
  if (!line.starts_with("  #")) return std::nullopt;
  std::size_t i = 3;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  if (i == 3 || line.substr(i, 3) != " 0x") return std::nullopt;
  const std::size_t space = line.find(' ', i + 3);
  if (space == std::string_view::npos || !ParseHex(line.substr(i + 3, space - i - 3))) {
    return std::nullopt;
  }
  RawFrame frame;
  frame.raw = line.substr(i + 1);
  const std::string_view rest = line.substr(space + 1);
  const std::size_t plus = rest.rfind("+0x");
  if (plus != std::string_view::npos && plus > 0) {
    if (const auto offset = ParseHex(rest.substr(plus + 3))) {
      frame.module = rest.substr(0, plus);
      frame.offset = *offset;
    }
  }
  return frame;
}

struct LoadedModule {
  std::string name;
  std::uintptr_t bias = 0;
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};

int AddModule(dl_phdr_info* info, std::size_t, void* data) {
  auto* modules = static_cast<std::vector<LoadedModule>*>(data);
  LoadedModule m;
  m.name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  m.bias = info->dlpi_addr;
  const AddressRange range = LoadedRange(*info);
  m.begin = range.begin;
  m.end = range.end;
  if (m.begin < m.end) modules->push_back(std::move(m));
  return 0;
}

// The address in this process of the child's module offset, when this process has the
// same module loaded.
std::optional<std::uintptr_t> LocalAddress(const std::vector<LoadedModule>& modules,
                                           std::string_view ownExecutable, const RawFrame& frame) {
  if (frame.module.empty()) return std::nullopt;
  const std::optional<std::string> module = UnescapeModuleName(frame.module);
  if (!module) return std::nullopt;
  for (std::size_t i = 0; i < modules.size(); ++i) {
    const LoadedModule& m = modules[i];
    const bool same = (i == 0 && m.name.empty()) ? *module == ownExecutable : *module == m.name;
    if (!same) continue;
    const std::uintptr_t pc = m.bias + frame.offset;
    if (pc < m.begin || pc >= m.end) return std::nullopt;
    return pc;
  }
  return std::nullopt;
}

void AppendHex(std::string& out, std::uintptr_t value) {
  char buf[16];
  const auto end = std::to_chars(buf, buf + sizeof buf, value, 16).ptr;
  out.append(buf, end);
}

void AppendSymbolized(std::string& out, const std::vector<LoadedModule>& modules,
                      std::string_view ownExecutable, const RawFrame& frame, int& number) {
  std::vector<stackwalk::SourceFrame> sources;
  if (const auto pc = LocalAddress(modules, ownExecutable, frame)) {
    sources = stackwalk::FramesAt(*pc);
  }
  if (sources.empty()) {
    out += "  #" + std::to_string(number++) + " ";
    out += frame.raw;
    out += '\n';
    return;
  }
  for (const stackwalk::SourceFrame& source : sources) {
    out += "  #" + std::to_string(number++) + " ";
    out += source.function.empty() ? "??" : source.function;
    if (!source.file.empty()) out += " at " + source.file + ":" + std::to_string(source.line);
    if (source.inlined) out += " [inlined]";
    out += " (";
    out += frame.module;
    out += "+0x";
    AppendHex(out, frame.offset);
    out += ")\n";
  }
}

}  // namespace

std::string SymbolizeReport(std::string_view report, std::string_view ownExecutable) {
  std::vector<LoadedModule> modules;
  ::dl_iterate_phdr(AddModule, &modules);
  std::string out;
  int number = 0;
  while (!report.empty()) {
    std::size_t end = report.find('\n');
    const bool complete = end != std::string_view::npos;
    if (!complete) end = report.size();
    const std::string_view line = report.substr(0, end);
    report.remove_prefix(complete ? end + 1 : end);
    const auto frame = complete ? ParseFrame(line) : std::nullopt;
    if (frame) {
      AppendSymbolized(out, modules, ownExecutable, *frame, number);
    } else {
      out += line;
      if (complete) out += '\n';
    }
  }
  return out;
}

namespace {

struct SymbolizeJob {
  const std::string* report;
  const std::string* ownExecutable;
  std::string symbolized;
};

void* RunSymbolizeJob(void* arg) {
  auto* job = static_cast<SymbolizeJob*>(arg);
  job->symbolized = SymbolizeReport(*job->report, *job->ownExecutable);
  return nullptr;
}

// SymbolizeReport on a thread with a stack of kSymbolizeStackBytes; where no such thread
// can be made, on the caller's own stack.
std::string SymbolizeOnOwnStack(const std::string& report, const std::string& ownExecutable) {
  SymbolizeJob job{&report, &ownExecutable, {}};
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return SymbolizeReport(report, ownExecutable);
  pthread_t thread;
  const bool started = ::pthread_attr_setstacksize(&attributes, kSymbolizeStackBytes) == 0 &&
                       ::pthread_create(&thread, &attributes, RunSymbolizeJob, &job) == 0;
  ::pthread_attr_destroy(&attributes);
  if (!started) return SymbolizeReport(report, ownExecutable);
  ::pthread_join(thread, nullptr);
  return std::move(job.symbolized);
}

}  // namespace

std::string SymbolizeWithin(const std::string& report, const std::string& ownExecutable,
                            std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  sysio::Result<sysio::FdPair> pipe = sysio::MakePipe();
  if (!pipe) return report;
  sysio::internal::UniqueFd& readEnd = pipe->first;
  sysio::internal::UniqueFd& writeEnd = pipe->second;
  const pid_t pid = ::fork();
  if (pid < 0) return report;
  if (pid == 0) {
    readEnd.reset();
    const std::string symbolized = SymbolizeOnOwnStack(report, ownExecutable);
    ::_exit(sysio::WriteAll(writeEnd.get(), symbolized) ? 0 : 1);
  }
  writeEnd.reset();
  // The helper's output until it closes its end, within the bounds.
  std::string out;
  const bool delivered =
      sysio::ReadAll(readEnd.get(), out, {.maxBytes = kMaxSymbolizedBytes, .deadline = deadline})
          .Ok();
  if (!delivered) ::kill(pid, SIGKILL);
  const sysio::Result<int> status = sysio::WaitChild(pid);  // our own child: it cannot fail
  if (!delivered || !status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0 || out.empty())
    return report;
  return out;
}

}  // namespace crashwrap
