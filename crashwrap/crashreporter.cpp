#include "crashwrap/crashreporter.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <link.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>

#include "crashwrap/loadedrange.h"
#include "crashwrap/modulename.h"
#include "crashwrap/reportscanner.h"
#include "sysio/io.h"

namespace crashwrap {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 128;

std::atomic<bool> gReported{false};
alignas(16) char gAltStack[64 * 1024];

// The modules loaded at installation, so that the crash path can name the module and
// offset of an address without asking the dynamic loader. A module loaded later is
// reported by its address alone.
struct Module {
  std::uintptr_t bias = 0;  // what the module's addresses are shifted by
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  const char* name = nullptr;  // in gNames
};
constexpr int kMaxModules = 64;
Module gModules[kMaxModules];
int gModuleCount = 0;

// The modules' paths, whole, one after another: room for every module's path at the
// system's limit. Only the bytes used are ever touched.
char gNames[kMaxModules * PATH_MAX];
std::size_t gNamesUsed = 0;

// Where the C++ runtime's throw functions start, found at installation: the program's own
// reference, and the runtime library's definition when a sanitizer or another library
// puts a function of the same name in front of it.
const void* gThrowers[4] = {};

// A copy of `from` in gNames; a path longer than the system's limit, which no module
// can have been opened by, is named "?".
const char* KeepName(const char* from) {
  const std::size_t n = std::strlen(from);
  if (n >= PATH_MAX || n + 1 > sizeof gNames - gNamesUsed) return "?";
  char* to = gNames + gNamesUsed;
  std::memcpy(to, from, n + 1);
  gNamesUsed += n + 1;
  return to;
}

int RememberModule(dl_phdr_info* info, std::size_t, void*) {
  if (gModuleCount == kMaxModules) return 1;
  Module& m = gModules[gModuleCount];
  m.bias = info->dlpi_addr;
  const AddressRange range = LoadedRange(*info);
  m.begin = range.begin;
  m.end = range.end;
  if (m.begin >= m.end) return 0;
  // The main program has no name of its own here; it is named as it was started, which
  // the wrapper makes the path of the executable file.
  const char* name = info->dlpi_name;
  if (name == nullptr || name[0] == '\0') name = gModuleCount == 0 ? program_invocation_name : "?";
  m.name = KeepName(name);
  ++gModuleCount;
  return 0;
}

const Module* ModuleOf(std::uintptr_t pc) {
  for (int i = 0; i < gModuleCount; ++i) {
    if (pc >= gModules[i].begin && pc < gModules[i].end) return &gModules[i];
  }
  return nullptr;
}

// Everything below writes to standard error with async-signal-safe calls only.
void WriteErr(const char* text, std::size_t size) {
  (void)sysio::WriteAll(STDERR_FILENO, text, size);  // nobody is left to tell
}

void WriteErr(const char* text) {
  WriteErr(text, std::strlen(text));
}

// A module's path as a frame line carries it (modulename.h).
void WriteModuleName(const char* name) {
  char buf[256];
  std::size_t used = 0;
  for (const char* p = name; *p != '\0'; ++p) {
    if (used + 2 > sizeof buf) {
      WriteErr(buf, used);
      used = 0;
    }
    used += EscapeModuleChar(*p, buf + used);
  }
  WriteErr(buf, used);
}

// Unsigned number in the given base; async-signal-safe.
void WriteNumber(unsigned long value, unsigned base) {
  char buf[32];
  char* p = buf + sizeof buf;
  do {
    *--p = "0123456789abcdef"[value % base];
    value /= base;
  } while (value != 0);
  WriteErr(p, static_cast<std::size_t>(buf + sizeof buf - p));
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

// What the kernel says about a fault, or null when it says nothing this report explains.
const char* FaultMeaning(int sig, int code) {
  if (sig == SIGSEGV) {
    switch (code) {
      case SEGV_MAPERR:
        return "address not mapped";
      case SEGV_ACCERR:
        return "invalid permissions";
#ifdef SEGV_BNDERR
      case SEGV_BNDERR:
        return "failed address bound checks";
#endif
#ifdef SEGV_PKUERR
      case SEGV_PKUERR:
        return "access denied by protection key";
#endif
    }
  } else if (sig == SIGBUS) {
    switch (code) {
      case BUS_ADRALN:
        return "invalid address alignment";
      case BUS_ADRERR:
        return "nonexistent physical address";
      case BUS_OBJERR:
        return "object-specific hardware error";
    }
  }
  return nullptr;
}

void WriteProcessLine() {
  WriteErr("process ");
  WriteNumber(static_cast<unsigned long>(::getpid()), 10);
  WriteErr(", thread ");
  WriteNumber(static_cast<unsigned long>(::gettid()), 10);
  WriteErr("\n");
}

// One machine frame: the address of the instruction in question (for a return address,
// the byte before it, which lies in the call).
struct Frames {
  std::uintptr_t pcs[kMaxFrames];
  bool interrupted[kMaxFrames];  // the frame was interrupted by a signal at this pc
  int count = 0;
  bool truncated = false;
};

_Unwind_Reason_Code CollectFrame(_Unwind_Context* context, void* arg) {
  auto* frames = static_cast<Frames*>(arg);
  if (frames->count == kMaxFrames) {
    frames->truncated = true;
    return _URC_END_OF_STACK;
  }
  int beforeInstruction = 0;
  std::uintptr_t pc = _Unwind_GetIPInfo(context, &beforeInstruction);
  if (pc == 0) return _URC_END_OF_STACK;
  if (!beforeInstruction) --pc;
  frames->interrupted[frames->count] = beforeInstruction != 0;
  frames->pcs[frames->count++] = pc;
  return _URC_NO_REASON;
}

// "  #<n> 0x<address> <module>+0x<offset>": the module and offset let a frame be resolved
// without this process; the wrapper's parent resolves them (symbolizer.h).
void WriteFrames(const Frames& frames, int first) {
  WriteErr("stack trace:\n");
  for (int i = first; i < frames.count; ++i) {
    WriteErr("  #");
    WriteNumber(static_cast<unsigned long>(i - first), 10);
    WriteErr(" 0x");
    WriteNumber(frames.pcs[i], 16);
    const Module* module = ModuleOf(frames.pcs[i]);
    if (module != nullptr) {
      WriteErr(" ");
      WriteModuleName(module->name);
      WriteErr("+0x");
      WriteNumber(frames.pcs[i] - module->bias, 16);
    } else {
      WriteErr(" ?");
    }
    WriteErr("\n");
  }
  if (frames.truncated) WriteErr("  (more frames not shown)\n");
}

// Whether the code at pc belongs to the function that starts at `function`.
bool InFunction(std::uintptr_t pc, const void* function) {
  return _Unwind_FindEnclosingFunction(reinterpret_cast<void*>(pc)) == function;
}

std::uintptr_t FaultPc(void* context) {
  if (context == nullptr) return 0;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

// The frames from the one that the signal interrupted: the handler and the signal
// trampoline are left out.
void WriteSignalStack(void* context) {
  Frames frames;
  _Unwind_Backtrace(CollectFrame, &frames);
  for (int i = 0; i < frames.count; ++i) {
    if (frames.interrupted[i]) {
      WriteFrames(frames, i);
      return;
    }
  }
  // The unwinder could not pass the trampoline: the interrupted pc is all there is.
  Frames fault;
  fault.pcs[0] = FaultPc(context);
  fault.count = fault.pcs[0] != 0 ? 1 : 0;
  WriteFrames(fault, 0);
}

// Makes the next arrival of sig end the process, then sends it.
[[noreturn]] void DieOf(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // only when the signal could not end the process
}

void OnFatalSignal(int sig, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  if (!gReported.exchange(true)) {
    WriteErr("\n");
    WriteErr(kReportMarker.data(), kReportMarker.size());
    WriteErr(" fatal signal ");
    WriteNumber(static_cast<unsigned>(sig), 10);
    WriteErr(" (");
    WriteErr(SignalName(sig));
    WriteErr(")");
    if (info != nullptr && info->si_code > 0 && sig != SIGABRT) {
      WriteErr(" at address 0x");
      WriteNumber(reinterpret_cast<unsigned long>(info->si_addr), 16);
    } else if (info != nullptr && info->si_code <= 0 && info->si_pid != ::getpid()) {
      WriteErr(" sent by process ");
      WriteNumber(static_cast<unsigned>(info->si_pid), 10);
    }
    WriteErr("\n");
    if (info != nullptr && info->si_code > 0) {
      if (const char* meaning = FaultMeaning(sig, info->si_code)) {
        WriteErr("cause: ");
        WriteErr(meaning);
        WriteErr("\n");
      }
    }
    WriteProcessLine();
    WriteSignalStack(context);
  }
  errno = savedErrno;
  DieOf(sig);
}

std::string CurrentExceptionDescription() {
  std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "std::terminate called without an active exception";
  int status = 0;
  char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string text = "uncaught exception of type ";
  text += (status == 0 && demangled != nullptr) ? demangled : type->name();
  std::free(demangled);
  try {
    throw;
  } catch (const std::exception& e) {
    text += ": ";
    text += e.what();
  } catch (...) {
  }
  return text;
}

// The frames from the throw site: the runtime's throw and terminate frames and this
// reporter's own are left out. Without a throw on the stack (std::terminate called
// directly) the frames start at terminate's caller.
void WriteTerminateStack() {
  Frames frames;
  _Unwind_Backtrace(CollectFrame, &frames);
  int first = -1;
  for (int i = 0; i < frames.count; ++i) {
    for (const void* thrower : gThrowers) {
      if (thrower != nullptr && InFunction(frames.pcs[i], thrower)) first = i + 1;
    }
  }
  if (first < 0) {
    const void* terminate =
        reinterpret_cast<const void*>(static_cast<void (*)() noexcept>(&std::terminate));
    for (int i = 0; i < frames.count; ++i) {
      if (InFunction(frames.pcs[i], terminate)) first = i + 1;
    }
  }
  WriteFrames(frames, first < 0 ? 0 : first);
}

[[noreturn]] void OnTerminate() {
  if (!gReported.exchange(true)) {
    const std::string line =
        "\n" + std::string(kReportMarker) + " " + CurrentExceptionDescription() + "\n";
    WriteErr(line.data(), line.size());
    WriteProcessLine();
    WriteTerminateStack();
  }
  DieOf(SIGABRT);
}

// The loaded C++ runtime library, or null when the runtime is linked into the program.
// Looked up in the module table, so that a program without the library never makes the
// dynamic loader search for it.
const char* LoadedRuntimeLibrary() {
  for (int i = 0; i < gModuleCount; ++i) {
    const char* slash = std::strrchr(gModules[i].name, '/');
    const char* base = slash != nullptr ? slash + 1 : gModules[i].name;
    if (std::strncmp(base, "libstdc++.so", 12) == 0) return gModules[i].name;
  }
  return nullptr;
}

void RememberThrowers() {
  gThrowers[0] = reinterpret_cast<const void*>(&__cxxabiv1::__cxa_throw);
  gThrowers[1] = reinterpret_cast<const void*>(&__cxxabiv1::__cxa_rethrow);
  const char* library = LoadedRuntimeLibrary();
  if (library == nullptr) return;
  // Found by the name it was loaded under, so the loader opens no file.
  if (void* runtime = ::dlopen(library, RTLD_LAZY | RTLD_NOLOAD)) {
    gThrowers[2] = ::dlsym(runtime, "__cxa_throw");
    gThrowers[3] = ::dlsym(runtime, "__cxa_rethrow");
    ::dlclose(runtime);  // only drops the reference that the lookup took
  }
}

// Unblocks the signals that the reporter reports, so that an inherited signal mask cannot
// hide a crash; the other inherited blocked signals stay blocked.
void UnblockReportedSignals() {
  sigset_t reported;
  sigemptyset(&reported);
  for (int sig : kFatalSignals) sigaddset(&reported, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &reported, nullptr);
}

}  // namespace

void InstallCrashReporter() {
  gModuleCount = 0;
  gNamesUsed = 0;
  ::dl_iterate_phdr(RememberModule, nullptr);
  RememberThrowers();

  stack_t altStack{};
  altStack.ss_sp = gAltStack;
  altStack.ss_size = sizeof gAltStack;
  ::sigaltstack(&altStack, nullptr);

  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int sig : kFatalSignals) ::sigaction(sig, &action, nullptr);

  std::set_terminate(OnTerminate);
  UnblockReportedSignals();
}

}  // namespace crashwrap
