/*
 * Runs a child process, captures its output through two reader threads and polls for its end. The
 * constructor forks and starts the readers, which fill out and err; Wait reaps the child and joins
 * them, so the results may be read only after it. RunToEnd does both in one call, and StripTo
 * turns its outcome into a message. Two further helpers poll a condition and build a directory
 * chain too deep to name.
 */
#include "testsupport/subprocess.h"

#include "sysio/io.h"
#include "testsupport/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testsupport {
namespace {

// The pointers refer into the strings, so texts must outlive them unchanged; the null at the end
// is what execve stops at.
std::vector<char*> PointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Takes everything that the pipe's end delivers, then closes it; a failed read
// ends what the test sees, as the end of the stream would.
void Drain(int fd, std::string* into) {
  (void)sysio::ReadAll(fd, *into);
  ::close(fd);
}

}  // namespace

Subprocess::Subprocess(const SpawnOptions& options) {
  std::vector<std::string> args = options.argv;
  std::vector<std::string> env;
  if (options.env) {
    env = *options.env;
  } else {
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  }
  // With program and argv both empty, at(0) throws std::out_of_range before anything is opened.
  const std::string program = options.program.empty() ? options.argv.at(0) : options.program;
  std::vector<char*> argv = PointersTo(args);
  std::vector<char*> envp = PointersTo(env);
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these ends out of other children, where a stray write end would delay the
  // end of the stream. The dup2 copies in the child do not carry the flag.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const int in = ::open(options.stdinPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw std::runtime_error("cannot open " + options.stdinPath);
  pid_ = ::fork();
  // A failed exec is not reported to the constructor; it shows later as exit status 126.
  if (pid_ == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(in, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    if (options.beforeExec) options.beforeExec();
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(126);
  }
  ::close(in);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // One thread per pipe, so that a child filling one pipe cannot block while the other is being
  // read.
  outReader_ = std::thread(Drain, outPipe[0], &out);
  errReader_ = std::thread(Drain, errPipe[0], &err);
}

Subprocess::~Subprocess() {
  // A zero limit kills a child that is still running. The joins in Wait are needed too: destroying
  // a joinable std::thread terminates the program.
  if (!waited_) Wait(std::chrono::seconds(0));
}

bool Subprocess::Wait(std::chrono::seconds limit) {
  waited_ = true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  bool inTime = true;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) break;
    // Checked after waitpid, so a child that has already ended counts as in time even with a zero
    // limit.
    if (std::chrono::steady_clock::now() >= deadline) {
      inTime = false;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  exited = WIFEXITED(status);
  // An exit with 3 gives true, 3 and 0; a death by SIGKILL gives false, -1 and 9.
  exitStatus = exited ? WEXITSTATUS(status) : -1;
  termSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  return inTime;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    // One last call, so that a condition met during the final sleep still counts.
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

int CopyToUnnameablePath(const std::string& binary, const std::string& root,
                         const std::string& name) {
  int deep = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // 25 levels of 200 characters and a slash add 5025 bytes, above Linux's PATH_MAX of 4096, while
  // each name stays below the 255 limit. Hence the descent by descriptor.
  const std::string component(200, 'd');
  for (int level = 0; level < 25 && deep >= 0; ++level) {
    if (::mkdirat(deep, component.c_str(), 0755) != 0) return -1;
    const int next = ::openat(deep, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(deep);
    deep = next;
  }
  if (deep < 0) return -1;
  const std::string content = ReadFile(binary);
  const int copy = ::openat(deep, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
  const bool written = copy >= 0 && ::write(copy, content.data(), content.size()) ==
                                        static_cast<ssize_t>(content.size());
  // Linux refuses to execute a file that is open for writing, so the copy is closed before the
  // caller can start it.
  if (copy >= 0) ::close(copy);
  if (!written) {
    ::close(deep);
    return -1;
  }
  return deep;
}

Outcome RunToEnd(const SpawnOptions& options) {
  Subprocess process(options);
  const bool ended = process.Wait();
  return Outcome{ended,       process.exited, process.exitStatus, process.termSignal,
                 process.out, process.err};
}

std::string StripTo(const std::string& binary, const std::string& copy) {
  // execve searches no PATH, so env does; a missing strip shows as env's status 127.
  const Outcome strip = RunToEnd({.argv = {"/usr/bin/env", "strip", "-o", copy, binary}});
  // Tested first, because a strip killed at the limit also has exited false.
  if (!strip.ended) return "strip did not end in time: " + strip.err;
  if (!strip.exited) {
    return "strip died of signal " + std::to_string(strip.termSignal) + ": " + strip.err;
  }
  if (strip.exitStatus != 0) {
    return "strip ended with status " + std::to_string(strip.exitStatus) + ": " + strip.err;
  }
  return "";
}

}  // namespace testsupport
