/*
 * Keeps shared locks on a directory and its entries from a second process. The constructor forks a
 * child that gives up root and loops in RunLocker, scanning the directory and passing each entry
 * to Hold; one byte on a pipe tells the parent that the first scan is over. The destructor kills
 * and reaps the child. FlockHeldByOther is a separate probe that needs no locker.
 */
#include "testsupport/locker.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

#include "testsupport/account.h"

namespace testsupport {
namespace {

// Every lock a reader can take on `fd`, whichever the file system grants.
void TakeReaderLocks(int fd) {
  (void)::flock(fd, LOCK_SH | LOCK_NB);
  // Zeroed, l_start and l_len cover the file from its start to its end however far it grows; an
  // open-file-description lock also requires l_pid to be 0.
  struct flock whole {};
  whole.l_type = F_RDLCK;
  whole.l_whence = SEEK_SET;
  (void)::fcntl(fd, F_OFD_SETLK, &whole);
  whole = {};
  whole.l_type = F_RDLCK;
  whole.l_whence = SEEK_SET;
  (void)::fcntl(fd, F_SETLK, &whole);
}

// Opens and locks `name` in `dirFd` unless its inode is held already; the
// descriptor stays open (and the locks held) until the process ends.
void Hold(int dirFd, const char* name, std::set<std::pair<dev_t, ino_t>>& held) {
  struct stat st {};
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  // Keyed by inode, not name: a renamed file or second hard link is not opened again, while a new
  // file under an old name is. Closing a second descriptor would also drop the process's F_SETLK
  // locks on that file.
  if (held.count({st.st_dev, st.st_ino}) != 0) return;
  // O_NONBLOCK keeps a FIFO or a leased file from stalling the scan.
  const int fd = ::openat(dirFd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  TakeReaderLocks(fd);
  held.insert({st.st_dev, st.st_ino});
}

[[noreturn]] void RunLocker(const std::string& dir, int readyFd) {
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) ::_exit(2);
  TakeReaderLocks(dirFd);
  // Woken by every entry that appears; the timeout covers what inotify misses.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // The watch is in place before the first scan, so an entry that appears during a scan wakes the
  // next one.
  if (watch >= 0) (void)::inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MOVED_TO);
  std::set<std::pair<dev_t, ino_t>> held;
  for (;;) {
    // closedir closes the descriptor it was given, so each pass lists through a fresh one, which
    // also starts at the first entry, and dirFd stays open.
    const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DIR* listing = listFd >= 0 ? ::fdopendir(listFd) : nullptr) {
      while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") Hold(dirFd, entry->d_name, held);
      }
      ::closedir(listing);
    }
    if (readyFd >= 0) {
      if (::write(readyFd, "r", 1) != 1) ::_exit(3);
      ::close(readyFd);
      readyFd = -1;
    }
    pollfd wake{watch, POLLIN, 0};
    if (::poll(&wake, watch >= 0 ? 1 : 0, 5) > 0) {
      char events[4096];
      // The events are only drained, since the next pass looks at every entry anyway; left queued,
      // they would make each poll return at once.
      while (::read(watch, events, sizeof events) > 0) {
      }
    }
  }
}

}  // namespace

ForeignLocker::ForeignLocker(const std::string& dir) {
  unavailable_ = WhyUnreachable(dir, R_OK | X_OK);
  if (!unavailable_.empty()) return;
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    unavailable_ = "cannot make a pipe for the locker";
    return;
  }
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    // The locker never outlives the test, whatever ends it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(4);
    if (!GiveUpRoot()) ::_exit(125);
    RunLocker(dir, ready[1]);
  }
  ::close(ready[1]);
  char answer = 0;
  ssize_t n;
  // Blocks until the child's first scan is over. With the parent's write end closed, a child that
  // exits early or a failed fork gives end of file, n == 0, instead of a hang.
  do {
    n = ::read(ready[0], &answer, 1);
  } while (n < 0 && errno == EINTR);
  ::close(ready[0]);
  if (pid_ < 0 || n != 1) unavailable_ = "the locker of " + dir + " did not start";
}

ForeignLocker::~ForeignLocker() {
  // pid_ is still -1 when no child was started, and kill(-1) would signal every process the caller
  // may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Once the child is reaped its descriptors are closed, so its locks are gone when the destructor
  // returns.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool FlockHeldByOther(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // A flock belongs to the open file description, so one taken through another descriptor of this
  // same process counts too. If the try succeeds, the close below gives the lock up.
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace testsupport
