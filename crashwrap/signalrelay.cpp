#include "crashwrap/signalrelay.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace crashwrap::signalrelay {
namespace {

constexpr int kMaxSignal = 64;

struct sigaction gSaved[kMaxSignal + 1];
bool gChanged[kMaxSignal + 1];
std::atomic<pid_t> gChild{0};
std::atomic<std::uint64_t> gPending{0};

constexpr std::uint64_t bitOf(int sig) {
  return std::uint64_t{1} << (sig - 1);
}

void forwardPending() {
  const pid_t child = gChild.load();
  if (child <= 0) return;
  std::uint64_t pending = gPending.exchange(0);
  for (int sig = 1; pending != 0; ++sig) {
    if ((pending & bitOf(sig)) != 0) {
      ::kill(child, sig);
      pending &= ~bitOf(sig);
    }
  }
}

bool isFault(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGTRAP ||
         sig == SIGSYS;
}

void onSignal(int sig, siginfo_t* info, void*) {
  const int savedErrno = errno;
  if (isFault(sig) && info->si_code > 0) {
    // A real fault of this process: let the original disposition take it when the
    // faulting instruction runs again.
    ::sigaction(sig, &gSaved[sig], nullptr);
    errno = savedErrno;
    return;
  }
  const bool sentBySelf =
      (info->si_code == SI_USER || info->si_code == SI_TKILL) && info->si_pid == ::getpid();
  if (!sentBySelf) {
    gPending.fetch_or(bitOf(sig));
    forwardPending();
  }
  errno = savedErrno;
}

}  // namespace

void Catch() {
  gChild.store(0);
  gPending.store(0);
  struct sigaction relay {};
  relay.sa_sigaction = onSignal;
  relay.sa_flags = SA_SIGINFO | SA_RESTART;
  sigfillset(&relay.sa_mask);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig <= kMaxSignal; ++sig) {
    gChanged[sig] = false;
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    // Signals reserved by the C library refuse a new disposition; they stay as they are.
    gChanged[sig] = ::sigaction(sig, sig == SIGCHLD ? &dfl : &relay, &gSaved[sig]) == 0;
  }
}

void Forward(pid_t pid) {
  gChild.store(pid);
  forwardPending();
}

void StopForwarding() {
  gChild.store(0);
}

void Restore() {
  for (int sig = 1; sig <= kMaxSignal; ++sig) {
    if (gChanged[sig]) ::sigaction(sig, &gSaved[sig], nullptr);
  }
}

}  // namespace crashwrap::signalrelay
