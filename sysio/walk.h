// walk: a path that other accounts may be able to change, resolved once into
// a descriptor.
//
//   sysio::Result<sysio::Walked> dir =
//       sysio::WalkPath(logDir, {.lastFlags = O_PATH | O_DIRECTORY, .makeDirectories = 0777});
//   // from here on: openat(dir->fd.get(), ...), fstatat, renameat2, fstatvfs
//
// The walk resolves the path as the kernel would, one element at a time,
// each opened relative to the directory opened before it and never through
// a symbolic link by accident: a link is opened as itself, judged by its
// owner, and followed only when root or the effective user owns it (any other
// owner could have planted it in a directory it may write, /tmp say, to move
// what we open where it chooses). ".." means what the system means: the
// parent of the directory actually reached, links included. What comes back
// is a descriptor of what the path named at the moment of the walk; a later
// rename or link planted anywhere on the way cannot move it.
//
// With `trusted`, the walk also decides whether the effective user may rely
// on what it opened: every directory from "/" down to the last element (a
// relative path is taken from the working directory), every link followed,
// and the last element itself must be owned by root or the effective user and
// carry no group or other write bit. A directory that others may write is
// accepted only when it is sticky and owned by root, as /tmp is: there an
// entry can be renamed or removed only by its own owner. The path handed back
// then names, link-free, what nobody but root and the effective user can
// change or move, so it may be given to exec(2) (which, for a "#!" script,
// has to reopen it by name).
//
// Every check is made on what was opened (fstat of the descriptor), never on
// a name looked up before; nothing waits (FIFOs and devices are opened
// without blocking).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "sysio/internal/unique_fd.h"
#include "sysio/result.h"

namespace sysio {

struct WalkOptions {
  // open(2) flags for the last element: O_PATH to hold it without reading,
  // O_RDONLY to read it, O_PATH | O_DIRECTORY to insist on a directory.
  // O_NOFOLLOW and O_CLOEXEC are always added; the open never waits, and the
  // descriptor handed back blocks as an ordinary one does.
  int lastFlags = 0;
  // When set, each missing directory of the path is made with this mode
  // (before the file-creation mask), the last element included.
  std::optional<mode_t> makeDirectories = std::nullopt;
  // Refuse anything on the way that an account other than root and the
  // effective user could change (see the top of this header).
  bool trusted = false;
  // With makeDirectories: make nothing, and judge instead whether each
  // missing directory could be made, as mkdir(2) judges it: the directory it
  // would be made in must be one this process may write and search, on a
  // volume mounted writable, and its name no longer than the system allows.
  // What the missing directories would then hold is not known and not
  // judged. A walk that would make a directory hands back the deepest one
  // that exists, with Walked::missing set.
  bool judgeOnly = false;
};

// What a walk reached.
struct Walked {
  internal::UniqueFd fd;  // the last element, opened with WalkOptions::lastFlags
  struct stat status {};  // its status, from the descriptor
  // The path resolved: absolute for a trusted walk or an absolute path,
  // otherwise relative to the working directory; no link, ".", ".." or
  // doubled slash in it.
  std::string path;
  // With WalkOptions::judgeOnly: the path names directories that do not
  // exist yet but could be made; `fd`, `status` and `path` are those of the
  // deepest directory on the way that exists.
  bool missing = false;
};

// Resolves `path` as the top of this header says. The error's text names the
// element that stopped the walk, why, and what would change that, for a caller
// to put after its verb and path ("open /srv/x/config/teskov.xml: <text>"):
//   "<element> is a symbolic link owned by telephony (uid 997), neither root
//    nor this program's user: to have it followed, chown -h root <element>"
//    (EPERM), and with `trusted`
//   "<element> is owned by telephony (uid 997); only root may be able to
//    change it: run the service as telephony (teskov(7)) or chown root
//    <element>",
//   "<element> is writable by its group (mode 0775); only root or telephony
//    (uid 997) may be able to change it: chmod g-w <element>", "... writable
//    by all (mode 0777) ...: chmod go-w <element>" (EPERM);
// accounts named as sysio::AccountText names them (the uid alone unless the
// program loaded the account names); or, for a failed system step, the
// system's text alone ("no such file or directory", "not a directory", "too
// many levels of symbolic links", "file name too long" for a path the kernel
// would not take either).
[[nodiscard]] Result<Walked> WalkPath(std::string_view path, const WalkOptions& options);

// Why an account other than root and `self` could change the file or
// directory that `status` describes, named `shown` in the text, and what to
// change, or "" when none can (the rule of a trusted walk; texts as above).
[[nodiscard]] std::string WhyChangeableByOthers(const struct stat& status, std::string_view shown,
                                                uid_t self);

}  // namespace sysio
