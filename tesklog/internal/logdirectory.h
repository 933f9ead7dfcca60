// LogDirectory: the log directory, resolved once when the logger is created
// and held for the logger's life.
//
//   sysio::Result<LogDirectory> held = LogDirectory::Hold("/srv/tk/log");
//   if (!held) return Refuse("mkdir /srv/tk/log: " + held.error().Text());
//   held->Status("teskov.log-20240309");       // fstatat, a link as itself
//   held->OpenLogFile("teskov.log-20240309");  // openat, checked as a log file
//
// Every step after Hold works relative to the descriptor that Hold got
// (fstatat, openat, renameat2, fstatvfs, and listings and locks on fresh
// opens of it): a rename of the directory or of any directory above it, or a
// link planted in its path later, never moves what the logger reads, writes,
// lists or renames, and ".." in the path means once and for all what the
// system made of it. An operator who moves the directory moves the log with
// it. Nothing is ever created in the path after Hold.
//
// Internal to the logger: not installed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sysio/internal/unique_fd.h"
#include "sysio/result.h"

namespace tesk::log_internal {

// An entry of the directory, with its own directory flag (a link is not
// followed).
struct DirEntry {
  std::string name;
  bool isDir = false;
};

// A log file opened in the directory, and its status from the descriptor.
struct OpenedLogFile {
  sysio::internal::UniqueFd fd;
  struct stat status {};
  bool created = false;  // this open made the file (O_EXCL): nobody else had it
};

class LogDirectory {
 public:
  // Resolves `path` as the system does, one element at a time, and creates
  // each missing directory on the way (0777 before the file-creation mask). A
  // symbolic link on the way is followed only when root or the effective user
  // owns it: any other owner could have planted it where it may write (/tmp,
  // say) to move the log where it chooses. The error's text is the walk's,
  // for the caller to put after "mkdir <path>: " ("<link> is a symbolic link
  // owned by uid 1000, neither root nor this program's user", "not a
  // directory", ...).
  [[nodiscard]] static sysio::Result<LogDirectory> Hold(std::string_view path);

  // Whether Hold(path) would hold a directory, making nothing: the same walk,
  // with each missing directory judged by whether it could be made (see
  // sysio::WalkOptions::judgeOnly) instead of made. Fails with the error
  // that Hold would fail with.
  [[nodiscard]] static sysio::Result<void> Judge(std::string_view path);

  // The owner and the group of the directory when it was held.
  uid_t Owner() const { return owner_; }
  gid_t Group() const { return group_; }

  // Bytes available to unprivileged users on the directory's volume; 0 when
  // its statistics cannot be read. Thread-safe, like every const step.
  std::uint64_t AvailableBytes() const;

  // The status of the entry `name`, a symbolic link as itself.
  [[nodiscard]] sysio::Result<struct stat> Status(const std::string& name) const;

  // Whether `owner` is one of the accounts whose log files the logger uses:
  // root, the effective user or the directory's owner.
  [[nodiscard]] bool IsLogsOwner(uid_t owner) const;
  // Whether the entry that `status` describes (a link as itself) is a file
  // the logger may count and rename as one of its own: a regular file with
  // one name, owned by one of the log's owners (IsLogsOwner).
  [[nodiscard]] bool IsLogsOwnFile(const struct stat& status) const;

  // Opens the log file `name` for appending, read-write, created when missing
  // (0666 before the mask; `created` then says so), close-on-exec, and never
  // truncated. The open never waits (a FIFO cannot block it), and what it
  // opened must be a file that only the log's accounts can have put there: it
  // is refused, with the descriptor closed again, when it is a symbolic link
  // ("too many levels of symbolic links"), not a regular file ("not a regular
  // file"), a file with another hard link ("hard link count 2, not 1"), or a
  // file owned by an account other than root, the effective user and the
  // directory's own owner ("owned by uid 1000, neither root, this program's
  // user nor the log directory's owner", the account named as
  // sysio::AccountText names it). The directory's owner controls what the
  // directory holds anyway, so processes of the installation's own account
  // share their files, while a stranger's file in a shared sticky directory
  // stays out.
  [[nodiscard]] sysio::Result<OpenedLogFile> OpenLogFile(const std::string& name) const;

  // The directory opened afresh for reading: an open file description of its
  // own, as an flock needs one to serialise processes (forked children
  // included) that share the held descriptor.
  [[nodiscard]] sysio::Result<sysio::internal::UniqueFd> OpenAgain() const;

  // Every entry but "." and "..", sorted by name in byte order, read from a
  // fresh open.
  [[nodiscard]] sysio::Result<std::vector<DirEntry>> List() const;
  // The same, read from `opened`, a descriptor that OpenAgain gave (a
  // rotation lists the directory it has locked, with no open of its own).
  [[nodiscard]] static sysio::Result<std::vector<DirEntry>> List(int opened);

  // Renames the entry `from` to `to` unless `to` exists (EEXIST). A file
  // system without RENAME_NOREPLACE gets a plain rename after a look at `to`:
  // the look and the rename are not atomic there.
  [[nodiscard]] sysio::Result<void> RenameNoReplace(const std::string& from,
                                                    const std::string& to) const;

  // Removes the entry `name`, a file or a link (never a directory).
  [[nodiscard]] sysio::Result<void> Remove(const std::string& name) const;

 private:
  LogDirectory(sysio::internal::UniqueFd fd, uid_t owner, gid_t group)
      : fd_(std::move(fd)), owner_(owner), group_(group) {}

  sysio::internal::UniqueFd fd_;  // O_PATH
  uid_t owner_ = 0;
  gid_t group_ = 0;
};

}  // namespace tesk::log_internal
