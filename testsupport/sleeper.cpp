/*
 * Forks a child that turns itself into a long sleep and reports over a close-on-exec pipe how that
 * went. The constructor blocks on the pipe until the exec closes it or an errno arrives, so a
 * constructed object has a child whose signal setup is finished. EndingSignal and the destructor
 * then share pid_ and reaped_ to end and reap it.
 */
#include "testsupport/sleeper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace testsupport {
namespace {

constexpr char kSleep[] = "/bin/sleep";
constexpr char kLifetimeSeconds[] = "600";

// In the forked child, async-signal-safe calls only. Returns the errno of the
// step that failed; on success the exec does not return.
int BecomeSleeper(const char* path, char* const argv[], bool ownGroup, int readyFd, pid_t starter) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return errno;
  // A starter that died before the prctl took effect triggers no death signal; the changed parent
  // pid reveals that case.
  if (::getppid() != starter) return ESRCH;  // the starter is gone already
  if (ownGroup && ::setpgid(0, 0) != 0) return errno;
  // An ignored signal stays ignored across an exec, and so does a blocked one, hence both resets
  // here.
  if (::signal(SIGINT, SIG_DFL) == SIG_ERR || ::signal(SIGTERM, SIG_DFL) == SIG_ERR) return errno;
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) return errno;
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) return errno;
  for (int fd = 0; fd < 3; ++fd) {
    if (::dup2(null, fd) < 0) return errno;
  }
  // Every other descriptor goes; the ready pipe closes at the exec.
  if (readyFd > 3) ::close_range(3, static_cast<unsigned>(readyFd) - 1, 0);
  ::close_range(static_cast<unsigned>(readyFd) + 1, ~0U, 0);
  ::execv(path, argv);
  return errno;
}

}  // namespace

Sleeper::Sleeper(const SleeperOptions& options) {
  std::string path = kSleep;
  if (!options.copyAt.empty()) {
    const std::filesystem::path copy = options.copyAt;
    std::error_code ec;
    if (copy.has_parent_path()) std::filesystem::create_directories(copy.parent_path(), ec);
    // Without copy options an existing target is an error, so copyAt must name a file that is not
    // there yet.
    if (!ec) std::filesystem::copy_file(kSleep, copy, ec);
    if (ec) {
      throw std::runtime_error("cannot copy " + path + " to " + copy.string() + ": " +
                               ec.message());
    }
    path = copy.string();
  }
  std::string seconds = kLifetimeSeconds;
  // Built before the fork, because the child must not allocate. The pointers refer into path and
  // seconds, which must stay unchanged until the exec.
  std::vector<char*> argv = {path.data(), seconds.data(), nullptr};
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("cannot make a pipe for a sleeper: ") +
                             std::strerror(errno));
  }
  const pid_t starter = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    // The closes below may overwrite errno.
    const int forkErrno = errno;
    ::close(ready[0]);
    ::close(ready[1]);
    throw std::runtime_error(std::string("cannot fork a sleeper: ") + std::strerror(forkErrno));
  }
  if (pid_ == 0) {
    ::close(ready[0]);
    const int failure =
        BecomeSleeper(path.c_str(), argv.data(), options.ownProcessGroup, ready[1], starter);
    (void)!::write(ready[1], &failure, sizeof failure);
    ::_exit(127);
  }
  ::close(ready[1]);
  // The pipe closes at the exec; a step that failed writes its errno first.
  int failure = 0;
  ssize_t n;
  do {
    n = ::read(ready[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(ready[0]);
  // Zero bytes mean that the exec closed the pipe. Otherwise the child is reaped here, since no
  // destructor runs when a constructor throws.
  if (n != 0) {
    (void)EndingSignal();
    throw std::runtime_error("cannot start a sleeper running " + path + ": " +
                             (n == sizeof failure ? std::strerror(failure) : "no answer"));
  }
}

Sleeper::~Sleeper() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

int Sleeper::EndingSignal() {
  // Once reaped, the pid may belong to another process, so it must not be signalled again.
  if (reaped_) return endingSignal_;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  // An end by SIGTERM gives 15; a sleep that ran its full time gives 0.
  endingSignal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return endingSignal_;
}

}  // namespace testsupport
