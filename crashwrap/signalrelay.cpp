#include "crashwrap/signalrelay.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "crashwrap/rawsyscall.h"

namespace crashwrap::signalrelay {
namespace {

constexpr int kMaxSignal = 64;

struct sigaction gSaved[kMaxSignal + 1];
bool gChanged[kMaxSignal + 1];
std::uint64_t gIgnored = 0;  // signals whose saved disposition is SIG_IGN
pid_t gOwner = 0;            // the process that called Catch
std::atomic<pid_t> gChild{0};
std::atomic<std::uint64_t> gPending{0};

constexpr std::uint64_t BitOf(int sig) {
  return std::uint64_t{1} << (sig - 1);
}

void ForwardPending() {
  const pid_t child = gChild.load();
  if (child <= 0) return;
  std::uint64_t pending = gPending.exchange(0);
  for (int sig = 1; pending != 0; ++sig) {
    if ((pending & BitOf(sig)) != 0) {
      ::kill(child, sig);
      pending &= ~BitOf(sig);
    }
  }
}

bool IsFault(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGTRAP ||
         sig == SIGSYS;
}

// In the child before exec, which shares the parent's memory: the signal gets the
// default disposition that exec would have given it and takes effect with it. A real
// fault recurs when the faulting instruction runs again; any other signal is sent again
// and arrives once this handler has returned.
TESK_CHILD_BEFORE_EXEC void ActAsAfterExec(int sig, const siginfo_t* info) {
  raw::SetSimpleDisposition(sig, SIG_DFL);
  if (!(IsFault(sig) && info->si_code > 0)) raw::Kill(raw::GetPid(), sig);
}

TESK_CHILD_BEFORE_EXEC void OnSignal(int sig, siginfo_t* info, void*) {
  const int savedErrno = errno;
  if (raw::GetPid() != gOwner) {
    ActAsAfterExec(sig, info);
  } else if (sig == SIGCHLD) {
    // Only interrupts the wait for the child.
  } else if (IsFault(sig) && info->si_code > 0) {
    // A real fault of this process: let the original disposition take it when the
    // faulting instruction runs again.
    ::sigaction(sig, &gSaved[sig], nullptr);
  } else {
    const bool sentBySelf =
        (info->si_code == SI_USER || info->si_code == SI_TKILL) && info->si_pid == gOwner;
    if (!sentBySelf) {
      gPending.fetch_or(BitOf(sig));
      ForwardPending();
    }
  }
  errno = savedErrno;
}

}  // namespace

void Catch() {
  gOwner = ::getpid();
  gChild.store(0);
  gPending.store(0);
  gIgnored = 0;
  struct sigaction relay {};
  relay.sa_sigaction = OnSignal;
  relay.sa_flags = SA_SIGINFO | SA_RESTART;
  sigfillset(&relay.sa_mask);
  struct sigaction childEvents = relay;
  childEvents.sa_flags |= SA_NOCLDSTOP;
  for (int sig = 1; sig <= kMaxSignal; ++sig) {
    gChanged[sig] = false;
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    // Signals reserved by the C library refuse a new disposition; they stay as they are.
    gChanged[sig] = ::sigaction(sig, sig == SIGCHLD ? &childEvents : &relay, &gSaved[sig]) == 0;
    if (gChanged[sig] && (gSaved[sig].sa_flags & SA_SIGINFO) == 0 &&
        gSaved[sig].sa_handler == SIG_IGN) {
      gIgnored |= BitOf(sig);
    }
  }
}

void Forward(pid_t pid) {
  gChild.store(pid);
  ForwardPending();
}

void StopForwarding() {
  gChild.store(0);
}

TESK_CHILD_BEFORE_EXEC void RestoreIgnoredInChild() {
  for (int sig = 1; sig <= kMaxSignal; ++sig) {
    if ((gIgnored & BitOf(sig)) != 0) raw::SetSimpleDisposition(sig, SIG_IGN);
  }
}

void Restore() {
  for (int sig = 1; sig <= kMaxSignal; ++sig) {
    if (gChanged[sig]) ::sigaction(sig, &gSaved[sig], nullptr);
  }
}

}  // namespace crashwrap::signalrelay
