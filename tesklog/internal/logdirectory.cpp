#include "tesklog/internal/logdirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "sysio/accounts.h"
#include "sysio/walk.h"
#include "teskutil/util.h"

namespace tesk::log_internal {
namespace {

using sysio::internal::UniqueFd;

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

// How the log directory is walked: to a directory, made where it is missing.
constexpr sysio::WalkOptions kLogDirectoryWalk{.lastFlags = O_PATH | O_DIRECTORY,
                                               .makeDirectories = 0777};

sysio::Result<LogDirectory> LogDirectory::Hold(std::string_view path) {
  sysio::Result<sysio::Walked> walked = sysio::WalkPath(path, kLogDirectoryWalk);
  if (!walked) return walked.error();
  return LogDirectory(std::move(walked->fd), walked->status.st_uid, walked->status.st_gid);
}

sysio::Result<void> LogDirectory::Judge(std::string_view path) {
  sysio::WalkOptions judging = kLogDirectoryWalk;
  judging.judgeOnly = true;
  if (sysio::Result<sysio::Walked> walked = sysio::WalkPath(path, judging); !walked)
    return walked.error();
  return {};
}

std::uint64_t LogDirectory::AvailableBytes() const {
  return GetDiskAvailableSpace(fd_.get());
}

sysio::Result<struct stat> LogDirectory::Status(const std::string& name) const {
  struct stat st;  // filled by the call; asked for on every record
  if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return sysio::SystemError(errno);
  return st;
}

bool LogDirectory::IsLogsOwner(uid_t owner) const {
  return owner == 0 || owner == ::geteuid() || owner == owner_;
}

bool LogDirectory::IsLogsOwnFile(const struct stat& status) const {
  return S_ISREG(status.st_mode) && status.st_nlink == 1 && IsLogsOwner(status.st_uid);
}

sysio::Result<OpenedLogFile> LogDirectory::OpenLogFile(const std::string& name) const {
  OpenedLogFile opened;
  // O_NOFOLLOW: a link planted under the name is neither appended to nor
  // created through; O_NONBLOCK: a FIFO cannot hold the open up. What exists
  // is opened as it is; what does not is created with O_EXCL, so that
  // `created` says that this very open made the file. A name that comes and
  // goes between the two (another process rotating) is tried again.
  constexpr int kOpen = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  constexpr int kTries = 8;
  for (int tried = 0; !opened.fd && tried < kTries; ++tried) {
    opened.fd.reset(::openat(fd_.get(), name.c_str(), kOpen));
    if (opened.fd || errno != ENOENT) break;
    opened.fd.reset(::openat(fd_.get(), name.c_str(), kOpen | O_CREAT | O_EXCL, 0666));
    opened.created = static_cast<bool>(opened.fd);
    if (!opened.fd && errno != EEXIST) break;
  }
  if (!opened.fd) return sysio::SystemError(errno);
  if (::fstat(opened.fd.get(), &opened.status) != 0) return sysio::SystemError(errno);
  if (!S_ISREG(opened.status.st_mode)) return sysio::Error{EINVAL, "not a regular file"};
  // O_NOFOLLOW does not stop a hard link: another name for a file that is
  // not this log's (someone else's, made where links are not protected).
  if (opened.status.st_nlink != 1)
    return sysio::Error{EMLINK,
                        "hard link count " + std::to_string(opened.status.st_nlink) + ", not 1"};
  const uid_t owner = opened.status.st_uid;
  if (owner != 0 && owner != ::geteuid() && owner != owner_)
    return sysio::Error{EPERM, "owned by " + sysio::AccountText(owner) +
                                   ", neither root, this program's user nor the log "
                                   "directory's owner"};
  // A regular file never waits; the descriptor blocks as an ordinary one does.
  const int flags = ::fcntl(opened.fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(opened.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return sysio::SystemError(errno);
  return opened;
}

sysio::Result<UniqueFd> LogDirectory::OpenAgain() const {
  UniqueFd fd(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return sysio::SystemError(errno);
  return fd;
}

sysio::Result<std::vector<DirEntry>> LogDirectory::List() const {
  sysio::Result<UniqueFd> fresh = OpenAgain();
  if (!fresh) return fresh.error();
  return List(fresh->get());
}

sysio::Result<std::vector<DirEntry>> LogDirectory::List(int opened) {
  // A duplicate shares the open file description (and any lock on it), and
  // goes with the stream.
  UniqueFd duplicate(::fcntl(opened, F_DUPFD_CLOEXEC, 0));
  if (!duplicate) return sysio::SystemError(errno);
  const std::unique_ptr<DIR, CloseDir> dir(::fdopendir(duplicate.get()));
  if (!dir) return sysio::SystemError(errno);
  (void)duplicate.release();  // closed with the stream
  ::rewinddir(dir.get());
  std::vector<DirEntry> entries;
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISDIR(st.st_mode);
    }
    entries.push_back({name, isDir});
    errno = 0;
  }
  if (errno != 0) return sysio::SystemError(errno);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

sysio::Result<void> LogDirectory::RenameNoReplace(const std::string& from,
                                                  const std::string& to) const {
  if (::renameat2(fd_.get(), from.c_str(), fd_.get(), to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return sysio::SystemError(errno);
  struct stat existing {};
  if (::fstatat(fd_.get(), to.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
    return sysio::SystemError(EEXIST);
  if (errno != ENOENT) return sysio::SystemError(errno);
  if (::renameat(fd_.get(), from.c_str(), fd_.get(), to.c_str()) != 0)
    return sysio::SystemError(errno);
  return {};
}

sysio::Result<void> LogDirectory::Remove(const std::string& name) const {
  if (::unlinkat(fd_.get(), name.c_str(), 0) != 0) return sysio::SystemError(errno);
  return {};
}

}  // namespace tesk::log_internal
