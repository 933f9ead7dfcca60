#include "teskutil/servicemanager.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "sysio/io.h"
#include "sysio/text.h"

namespace tesk {
namespace {

// The longest the loader waits for the manager to take in a notification. The
// manager answers within milliseconds; it is bounded only so that a manager
// that never answers cannot hold the start up beyond its own start timeout.
constexpr std::uint64_t kNotifyBarrierMicroseconds = 5'000'000;

// sd_notify and sd_notify_barrier of the system's libsystemd, loaded only when a
// manager awaits the notice: a start outside systemd never pays for loading
// the library and the several it needs.
struct Notifier {
  decltype(&::sd_notify) notify = nullptr;
  decltype(&::sd_notify_barrier) barrier = nullptr;
  std::string error;  // why the library is not there
};

Notifier LoadNotifier() {
  Notifier notifier;
  // Kept loaded for the rest of the process, which ends right after.
  void* library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
  if (library != nullptr) {
    notifier.notify = reinterpret_cast<decltype(&::sd_notify)>(::dlsym(library, "sd_notify"));
    notifier.barrier =
        reinterpret_cast<decltype(&::sd_notify_barrier)>(::dlsym(library, "sd_notify_barrier"));
  }
  if (notifier.notify == nullptr || notifier.barrier == nullptr) {
    const char* why = ::dlerror();
    notifier.error = why != nullptr ? why : "libsystemd.so.0 has no sd_notify";
  }
  return notifier;
}

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// Whether `fd` is the stream that JOURNAL_STREAM ("<device>:<inode>", both
// decimal) names.
bool IsJournalStream(int fd) {
  const char* value = std::getenv("JOURNAL_STREAM");
  if (value == nullptr) return false;
  const std::string_view text(value);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long device = 0, inode = 0;
  const auto parse = [](std::string_view part, unsigned long long& number) {
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
    return error == std::errc() && end == part.data() + part.size() && !part.empty();
  };
  if (!parse(text.substr(0, colon), device) || !parse(text.substr(colon + 1), inode)) return false;
  struct stat status {};
  return ::fstat(fd, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

// `text` with every control character escaped: \n, \r, \t, or \xNN.
std::string OneLine(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      line += ch;
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else {
      line += fmt::format("\\x{:02x}", c);
    }
  }
  return line;
}

}  // namespace

bool UnderServiceManager() {
  return AwaitsReadiness() || IsJournalStream(STDOUT_FILENO) || IsJournalStream(STDERR_FILENO);
}

bool AwaitsReadiness() {
  return IsSet("NOTIFY_SOCKET");
}

std::string StartFailedLine(std::string_view reason) {
  return sysio::OperatorLine("loader", "start failed", OneLine(reason));
}

void TellStartFailed(std::string_view reason) {
  if (!UnderServiceManager()) return;
  // sd-daemon(3): a line that begins with "<3>" on a stream connected to the
  // journal is logged at error priority.
  const std::string prefix = IsJournalStream(STDERR_FILENO) ? SD_ERR : "";
  // A closed error stream loses the line; the exit status still tells the failure.
  (void)sysio::WriteLine(STDERR_FILENO, prefix + StartFailedLine(reason));
}

std::string TellMainProcess(pid_t mainPid) {
  if (!AwaitsReadiness()) return {};
  const Notifier notifier = LoadNotifier();
  if (!notifier.error.empty()) return notifier.error;
  const std::string message = fmt::format("MAINPID={}\nREADY=1", mainPid);
  const int sent = notifier.notify(0, message.c_str());
  if (sent < 0) return sysio::SystemErrorText(-sent);
  // Wait until the manager has taken the message in, so that it never sees
  // this process end first and takes that for the service's end. A barrier
  // that fails (a manager too busy to answer in time) changes nothing of what
  // was sent: the manager still reads the message before it learns of this
  // process's end, as it handles notifications first.
  (void)notifier.barrier(0, kNotifyBarrierMicroseconds);
  return {};
}

}  // namespace tesk
