#include "crashwrap/crashreporter.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>

#include "crashwrap/reportscanner.h"

namespace crashwrap {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 64;

std::atomic<bool> gReported{false};
alignas(16) char gAltStack[64 * 1024];

// Writes all of text to standard error; async-signal-safe.
void writeErr(const char* text, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    size -= static_cast<std::size_t>(n);
  }
}

void writeErr(const char* text) {
  writeErr(text, std::strlen(text));
}

// Unsigned number in the given base into buf (at least 24 bytes); async-signal-safe.
const char* formatNumber(unsigned long value, unsigned base, char* buf, std::size_t size) {
  char* p = buf + size;
  *--p = '\0';
  do {
    *--p = "0123456789abcdef"[value % base];
    value /= base;
  } while (value != 0 && p > buf);
  return p;
}

const char* signalName(int sig) {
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

struct Frames {
  void* addresses[kMaxFrames];
  int count = 0;
};

_Unwind_Reason_Code collectFrame(_Unwind_Context* context, void* arg) {
  auto* frames = static_cast<Frames*>(arg);
  if (frames->count == kMaxFrames) return _URC_END_OF_STACK;
  frames->addresses[frames->count++] = reinterpret_cast<void*>(_Unwind_GetIP(context));
  return _URC_NO_REASON;
}

// The unwinder is used directly rather than through backtrace(), which would load the
// shared unwinder library at start-up in every child.
void writeStackTrace() {
  Frames frames;
  _Unwind_Backtrace(collectFrame, &frames);
  void** addresses = frames.addresses;
  const int count = frames.count;
  if (count > 0) {
    writeErr("stack trace:\n");
    ::backtrace_symbols_fd(addresses, count, STDERR_FILENO);
  }
}

// Makes the next arrival of sig end the process, then sends it.
[[noreturn]] void dieOf(int sig) {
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

void onFatalSignal(int sig, siginfo_t* info, void*) {
  if (!gReported.exchange(true)) {
    char buf[32];
    writeErr("\n");
    writeErr(kReportMarker.data(), kReportMarker.size());
    writeErr(" fatal signal ");
    writeErr(formatNumber(static_cast<unsigned>(sig), 10, buf, sizeof buf));
    writeErr(" (");
    writeErr(signalName(sig));
    writeErr(")");
    if (info != nullptr && info->si_code > 0 && sig != SIGABRT) {
      writeErr(" at address 0x");
      writeErr(formatNumber(reinterpret_cast<unsigned long>(info->si_addr), 16, buf, sizeof buf));
    } else if (info != nullptr && info->si_code <= 0 && info->si_pid != ::getpid()) {
      writeErr(" sent by process ");
      writeErr(formatNumber(static_cast<unsigned>(info->si_pid), 10, buf, sizeof buf));
    }
    writeErr("\n");
    writeStackTrace();
  }
  dieOf(sig);
}

std::string currentExceptionDescription() {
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

[[noreturn]] void onTerminate() {
  if (!gReported.exchange(true)) {
    const std::string line =
        "\n" + std::string(kReportMarker) + " " + currentExceptionDescription() + "\n";
    writeErr(line.data(), line.size());
    writeStackTrace();
  }
  dieOf(SIGABRT);
}

}  // namespace

void InstallCrashReporter() {
  stack_t altStack{};
  altStack.ss_sp = gAltStack;
  altStack.ss_size = sizeof gAltStack;
  ::sigaltstack(&altStack, nullptr);

  struct sigaction action {};
  action.sa_sigaction = onFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int sig : kFatalSignals) ::sigaction(sig, &action, nullptr);

  std::set_terminate(onTerminate);
}

}  // namespace crashwrap
