#include "tesklog/internal/dayfile.h"

#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "sysio/text.h"

namespace tesk::log_internal {
namespace {

// How long a new date's file, or the day's name followed, that did not open
// waits before it is tried again.
constexpr std::int64_t kRetryPauseNs = 1'000'000'000;

// A file that root's logger has just created in a log directory that another
// account owns is given to that account, owner and group, mode as created:
// the account's own programs append to the day's file too, and it is theirs
// as everything else in their directory is. Only a file that this very open
// created (O_EXCL), and only through its descriptor, after every check of the
// open: a name can be swapped, and a file that existed (a link, another's
// file) is never given away. A file system that refuses the change leaves the
// file root's; its records still go in.
void HandOver(const OpenedLogFile& opened, const LogDirectory& directory) {
  if (!opened.created || ::geteuid() != 0 || directory.Owner() == 0) return;
  (void)::fchown(opened.fd.get(), directory.Owner(), directory.Group());
}

}  // namespace

std::string DayFileName(const std::string& path, std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return fmt::format("{}/teskov.log-{}{:02}{:02}", path, local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday);
}

std::string ShownPath(std::string_view path) {
  if (path.size() <= PATH_MAX) return std::string(path);
  return fmt::format("{}... ({} bytes)", path.substr(0, 256), path.size());
}

std::string OpenFailureText(std::string_view name, const sysio::Error& why) {
  return fmt::format("open {}: {}", ShownPath(name), why.Text());
}

DayFile::DayFile(std::string name, int day, std::time_t when)
    : name_(std::move(name)), base_(sysio::BaseName(name_)), day_(day), when_(when) {}

bool DayFile::Holds(const struct stat& st) const {
  return fd_ && st.st_dev == dev_ && st.st_ino == ino_;
}

sysio::Result<struct stat> DayFile::Status() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return sysio::SystemError(errno);
  return st;
}

sysio::Result<void> DayFile::Open(const LogDirectory& directory) {
  if (base_.empty()) {
    failing_ = true;
    return sysio::SystemError(ENOMEM);
  }
  sysio::Result<OpenedLogFile> opened = directory.OpenLogFile(base_);
  failing_ = !opened;
  if (!opened) return opened.error();
  HandOver(*opened, directory);
  fd_ = std::move(opened->fd);
  dev_ = opened->status.st_dev;
  ino_ = opened->status.st_ino;
  return {};
}

sysio::Result<void> DayFile::Follow(const LogDirectory& directory, std::int64_t nowNs) {
  if (failing_ && nowNs < followRetryAtNs_) return sysio::SystemError(EAGAIN);
  sysio::Result<void> opened = Open(directory);
  followRetryAtNs_ = opened ? 0 : nowNs + kRetryPauseNs;
  return opened;
}

sysio::Result<void> DayFile::OpenDate(const LogDirectory& directory, std::string name, int day,
                                      std::time_t when, std::int64_t nowNs) {
  if (day == failedDate_ && nowNs < dateRetryAtNs_) return sysio::SystemError(EAGAIN);
  DayFile next(std::move(name), day, when);
  if (sysio::Result<void> opened = next.Open(directory); !opened) {
    failedDate_ = day;
    dateRetryAtNs_ = nowNs + kRetryPauseNs;
    return opened;
  }
  *this = std::move(next);
  return {};
}

void DayFile::NameWithoutFile(std::string name, int day, std::time_t when) {
  *this = DayFile(std::move(name), day, when);
}

sysio::internal::UniqueFd DayFile::Release() {
  return std::move(fd_);
}

void DayFile::Append(std::string_view line) {
  if (!fd_) return;
  const int fd = fd_.get();
  const ssize_t written = ::write(fd, line.data(), line.size());
  if (written < 0 || static_cast<std::size_t>(written) >= line.size()) return;
  // Appending, each write leaves the offset just past what it wrote: where
  // the first fragment ends, whatever another process appends next through a
  // descriptor of its own. No call makes a look and a write, or a look and
  // the truncation, one step: a forked child writing through this very
  // descriptor in the instant before this look, or a writer appending in the
  // instant between the look at the size and the truncation, is not seen.
  const off_t first = ::lseek(fd, 0, SEEK_CUR);
  const std::size_t rest = line.size() - static_cast<std::size_t>(written);
  const ssize_t more = ::write(fd, line.data() + written, rest);
  if (more >= 0 && static_cast<std::size_t>(more) >= rest) return;
  if (first < 0) return;
  // The second fragment must start where the first ends, and the file end
  // where the second does; then both are ours alone, and go.
  const off_t end = more > 0 ? ::lseek(fd, 0, SEEK_CUR) : first;
  struct stat st {};
  if (end >= 0 && end - (more > 0 ? more : 0) == first && ::fstat(fd, &st) == 0 &&
      st.st_size == end)
    (void)!::ftruncate(fd, first - written);
}

}  // namespace tesk::log_internal
