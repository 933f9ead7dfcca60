#include "sysio/walk.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <vector>

#include "sysio/accounts.h"
#include "sysio/text.h"

namespace sysio {
namespace {

// The kernel's own bound on the links one resolution may follow.
constexpr int kMaxLinks = 40;

// The elements of `path`, without empty ones and ".", appended to `out` in order.
void AppendElements(std::string_view path, std::deque<std::string>& out) {
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view element = path.substr(0, slash);
    if (!element.empty() && element != ".") out.emplace_back(element);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
}

// The path reached so far, element by element, as the walk resolved it.
class ResolvedPath {
 public:
  explicit ResolvedPath(bool absolute) : absolute_(absolute) {}

  void Restart() { elements_.clear(), absolute_ = true; }
  void Enter(const std::string& name) {
    if (name == ".") return;
    if (name != "..") {
      elements_.push_back(name);
    } else if (!elements_.empty() && elements_.back() != "..") {
      elements_.pop_back();
    } else if (!absolute_) {
      elements_.push_back(name);  // above the working directory
    }                             // ".." of "/" is "/"
  }
  // The path, or the path of `next` inside it.
  std::string Text(std::string_view next = {}) const {
    std::string text = absolute_ ? "" : ".";
    for (const std::string& element : elements_) text.append("/").append(element);
    if (!next.empty() && next != ".") text.append("/").append(next);
    if (text.empty()) text = "/";
    return text;
  }

 private:
  std::vector<std::string> elements_;
  bool absolute_;
};

// The account as the service's User= setting takes it: its name, or the uid.
std::string RunAs(uid_t uid) {
  return AccountName(uid).value_or(std::to_string(uid));
}

// Why the walk does not follow the link `shown` that `owner` owns.
std::string LinkRefusal(std::string_view shown, uid_t owner) {
  return std::string(shown) + " is a symbolic link owned by " + AccountText(owner) +
         ", neither root nor this program's user: to have it followed, chown -h root " +
         std::string(shown);
}

Error Refusal(std::string text) {
  return Error{EPERM, std::move(text)};
}

// Reads the target of the symbolic link open (O_PATH) at `link`.
Result<std::string> LinkTarget(int link) {
  std::vector<char> target(PATH_MAX);
  const ssize_t n = ::readlinkat(link, "", target.data(), target.size());
  if (n < 0) return SystemError(errno);
  if (static_cast<std::size_t>(n) >= target.size()) return SystemError(ENAMETOOLONG);
  if (n == 0) return SystemError(ENOENT);
  return std::string(target.data(), static_cast<std::size_t>(n));
}

// Opens the last element `name` in `at` with the caller's flags, without
// waiting, and checks that it is still the object `held` describes (the walk
// judged that one).
Result<Walked> OpenLast(int at, const std::string& name, int flags, const struct stat& held,
                        std::string path) {
  Walked walked;
  walked.path = std::move(path);
  walked.fd.reset(::openat(at, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!walked.fd) return SystemError(errno);
  const int status = ::fcntl(walked.fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(walked.fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0 ||
      ::fstat(walked.fd.get(), &walked.status) != 0)
    return SystemError(errno);
  if (walked.status.st_dev != held.st_dev || walked.status.st_ino != held.st_ino)
    return Error{EAGAIN, walked.path + " was replaced while it was being opened"};
  return walked;
}

// Whether a directory named `name` could be made in `at`, as mkdirat(2)
// would judge it (the effective ids, write and search access, a read-only
// volume, the name's length), making nothing.
Result<void> CouldMake(int at, const std::string& name) {
  if (name.size() > NAME_MAX) return SystemError(ENAMETOOLONG);
  if (::faccessat(at, ".", W_OK | X_OK, AT_EACCESS) != 0) return SystemError(errno);
  return {};
}

// Takes off the front of `rest` the elements that lie inside a directory
// that is to be made (each of them is to be made too), up to the ".." that
// leads back out of it, if any. Returns whether the walk comes back out to the
// directory it stood in.
Result<bool> SkipMadeElements(std::deque<std::string>& rest) {
  int depth = 1;
  while (depth > 0 && !rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (name.size() > NAME_MAX) return SystemError(ENAMETOOLONG);
    depth += name == ".." ? -1 : 1;
  }
  return depth == 0;
}

}  // namespace

std::string WhyChangeableByOthers(const struct stat& status, std::string_view shown, uid_t self) {
  const std::string tail = (self == 0 ? "; only root" : "; only root or " + AccountText(self)) +
                           " may be able to change it: ";
  if (status.st_uid != 0 && status.st_uid != self)
    return std::string(shown) + " is owned by " + AccountText(status.st_uid) + tail +
           "run the service as " + RunAs(status.st_uid) + " (teskov(7)) or chown root " +
           std::string(shown);
  const mode_t mode = status.st_mode & 07777;
  if ((mode & (S_IWGRP | S_IWOTH)) == 0) return "";
  // In a sticky directory an entry can be renamed or removed only by its own
  // owner (or root), so one that root owns protects what root and we own.
  if (S_ISDIR(status.st_mode) && (mode & S_ISVTX) != 0 && status.st_uid == 0) return "";
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
  const char* bits = (mode & S_IWGRP) == 0 ? "o-w" : (mode & S_IWOTH) == 0 ? "g-w" : "go-w";
  return std::string(shown) + " is writable by " + ((mode & S_IWOTH) != 0 ? "all" : "its group") +
         " (mode " + octal + ")" + tail + "chmod " + bits + " " + std::string(shown);
}

Result<Walked> WalkPath(std::string_view path, const WalkOptions& options) {
  if (path.empty()) return SystemError(ENOENT);
  if (path.size() >= PATH_MAX) return SystemError(ENAMETOOLONG);
  const uid_t self = ::geteuid();

  std::deque<std::string> rest;
  bool absolute = path.front() == '/';
  if (!absolute && options.trusted) {
    // Trust is judged from "/" down, the working directory's own path included.
    std::vector<char> cwd(PATH_MAX);
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return SystemError(errno);
    AppendElements(cwd.data(), rest);
    absolute = true;
  }
  AppendElements(path, rest);
  if (rest.empty()) rest.emplace_back(".");  // the path names its start itself

  ResolvedPath resolved(absolute);
  internal::UniqueFd at(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) return SystemError(errno);
  // The start is judged like every directory after it.
  const auto judge = [&](int fd, const std::string& shown) -> Result<void> {
    if (!options.trusted) return {};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return SystemError(errno);
    if (std::string why = WhyChangeableByOthers(st, shown, self); !why.empty())
      return Refusal(std::move(why));
    return {};
  };
  if (Result<void> start = judge(at.get(), resolved.Text()); !start) return start.error();

  int links = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    const bool last = rest.empty();
    const std::string shown = resolved.Text(name);

    // Opened as itself, whatever it is: a link is judged before it is followed.
    internal::UniqueFd fd(::openat(at.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd && errno == ENOENT && options.makeDirectories && options.judgeOnly && name != "..") {
      if (Result<void> could = CouldMake(at.get(), name); !could) return could.error();
      const Result<bool> backOut = SkipMadeElements(rest);
      if (!backOut) return backOut.error();
      if (*backOut) continue;  // ".." leads back to where the walk stands
      Walked walked;
      if (::fstat(at.get(), &walked.status) != 0) return SystemError(errno);
      walked.fd = std::move(at);
      walked.path = resolved.Text();
      walked.missing = true;
      return walked;
    }
    if (!fd && errno == ENOENT && options.makeDirectories && name != "..") {
      if (::mkdirat(at.get(), name.c_str(), *options.makeDirectories) != 0 && errno != EEXIST)
        return SystemError(errno);
      fd.reset(::openat(at.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!fd) return SystemError(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return SystemError(errno);

    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != 0 && st.st_uid != self) return Refusal(LinkRefusal(shown, st.st_uid));
      if (++links > kMaxLinks) return SystemError(ELOOP);
      Result<std::string> target = LinkTarget(fd.get());
      if (!target) return target.error();
      if (target->front() == '/') {
        at.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!at) return SystemError(errno);
        resolved.Restart();
        if (Result<void> root = judge(at.get(), "/"); !root) return root.error();
      }
      std::deque<std::string> spliced;
      AppendElements(*target, spliced);
      if (spliced.empty() && rest.empty()) spliced.emplace_back(".");
      rest.insert(rest.begin(), spliced.begin(), spliced.end());
      continue;
    }

    resolved.Enter(name);
    if (Result<void> trust = judge(fd.get(), resolved.Text()); !trust) return trust.error();
    if (!last) {
      if (!S_ISDIR(st.st_mode)) return SystemError(ENOTDIR);
      at = std::move(fd);
      continue;
    }
    if ((options.lastFlags & O_DIRECTORY) != 0 && !S_ISDIR(st.st_mode)) return SystemError(ENOTDIR);
    if ((options.lastFlags & O_PATH) != 0) {
      Walked walked;
      walked.fd = std::move(fd);
      walked.status = st;
      walked.path = resolved.Text();
      return walked;
    }
    return OpenLast(at.get(), name, options.lastFlags, st, resolved.Text());
  }
  return SystemError(ENOENT);  // not reached: the loop ends at the last element
}

}  // namespace sysio
