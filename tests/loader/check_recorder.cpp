// A stand-in for the installation's check program. It records what it was
// started with into $RECORD_FILE (written whole, then renamed into place) so
// that tests can compare it with what the loader promises:
//   pid, argc, argv, cwd, umask, SIGHUP disposition, every ignored and every
//   blocked signal,
//   session and process group, open descriptors with their targets (and the
//   device and inode of each, "fdid N=<device>:<inode>", as JOURNAL_STREAM
//   names a stream), and the environment in order.
// With $RECORD_SAY set it first writes that text and a line end on standard
// output, then on standard error. With $RECORD_SLEEP set it then sleeps that
// many seconds.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  const char* recordFile = std::getenv("RECORD_FILE");
  if (recordFile == nullptr) return 2;
  if (const char* say = std::getenv("RECORD_SAY")) {
    const std::string line = std::string(say) + "\n";
    for (const int fd : {1, 2}) {
      const ssize_t written = write(fd, line.data(), line.size());
      (void)written;  // where the descriptors lead is recorded below
    }
  }
  const std::string tmp = std::string(recordFile) + ".tmp";
  FILE* out = std::fopen(tmp.c_str(), "we");
  if (out == nullptr) return 3;

  std::fprintf(out, "pid=%d\nppid=%d\nargc=%d\n", getpid(), getppid(), argc);
  for (int i = 0; i < argc; ++i) std::fprintf(out, "argv[%d]=%s\n", i, argv[i]);
  char cwd[PATH_MAX] = "";
  if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  std::fprintf(out, "cwd=%s\n", cwd);
  const mode_t mask = umask(0);
  std::fprintf(out, "umask=%03o\n", static_cast<unsigned>(mask));
  struct sigaction hup = {};
  sigaction(SIGHUP, nullptr, &hup);
  std::fprintf(out, "sighup=%s\n", hup.sa_handler == SIG_IGN ? "ignored" : "default");
  // Handlers never survive exec; an ignored disposition does, so this is all
  // that the starting process can have passed on.
  std::string ignored;
  for (int sig = 1; sig <= SIGRTMAX; ++sig) {
    struct sigaction action = {};
    if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
      ignored += (ignored.empty() ? "" : ",") + std::to_string(sig);
  }
  std::fprintf(out, "ignored=%s\n", ignored.c_str());
  sigset_t blockedSet;
  sigprocmask(SIG_BLOCK, nullptr, &blockedSet);
  std::string blocked;
  for (int sig = 1; sig <= SIGRTMAX; ++sig) {
    if (sigismember(&blockedSet, sig) == 1)
      blocked += (blocked.empty() ? "" : ",") + std::to_string(sig);
  }
  std::fprintf(out, "blocked=%s\n", blocked.c_str());
  std::fprintf(out, "sid=%d\npgid=%d\n", getsid(0), getpgid(0));

  const int own = fileno(out);
  if (DIR* fds = opendir("/proc/self/fd")) {
    const int listing = dirfd(fds);
    while (dirent* entry = readdir(fds)) {
      if (entry->d_name[0] == '.') continue;
      const int fd = std::atoi(entry->d_name);
      if (fd == own || fd == listing) continue;
      char target[PATH_MAX] = "";
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      target[n > 0 ? n : 0] = '\0';
      std::fprintf(out, "fd %d=%s\n", fd, target);
      struct stat status {};
      if (fstat(fd, &status) == 0)
        std::fprintf(out, "fdid %d=%llu:%llu\n", fd, static_cast<unsigned long long>(status.st_dev),
                     static_cast<unsigned long long>(status.st_ino));
    }
    closedir(fds);
  }
  for (char** env = environ; *env != nullptr; ++env) std::fprintf(out, "env=%s\n", *env);
  std::fprintf(out, "end\n");
  std::fclose(out);
  std::rename(tmp.c_str(), recordFile);

  if (const char* sleepFor = std::getenv("RECORD_SLEEP"))
    sleep(static_cast<unsigned>(std::atoi(sleepFor)));
  return 0;
}
