// DayFile: the day's log file in use — its name, its local date, and the file
// held open under it, opened in the held log directory.
//
//   DayFile file("/srv/tk/log/teskov.log-20240309", 20240309, when);
//   if (sysio::Result<void> opened = file.Open(directory); !opened) ...
//   file.Append(line);
//
// The name is the text of reports and of TeskLog::LogFileName(); the file is
// always opened by its last element, the day's base name, relative to the
// held directory. Holds tells whether the day's name still names the file
// held, which is how a writer sees that another process has rotated it.
//
// Not synchronised: the logger's lock serialises every use. Internal to the
// logger: not installed.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "sysio/internal/unique_fd.h"
#include "sysio/result.h"
#include "tesklog/internal/logdirectory.h"

namespace tesk::log_internal {

// "<path>/teskov.log-YYYYMMDD" from the local date of `when`; `path` is used
// unchanged, so a trailing slash yields a doubled one.
std::string DayFileName(const std::string& path, std::time_t when);

// `path` as a report shows it: whole when the system could open it (PATH_MAX
// bytes at most), otherwise its first 256 bytes, "...", and its length in
// bytes.
std::string ShownPath(std::string_view path);

// The cause of a failed open of the log file `name`: "open <name>: <why>".
std::string OpenFailureText(std::string_view name, const sysio::Error& why);

class DayFile {
 public:
  // The file `name` ("<path>/teskov.log-YYYYMMDD") of the local date `day`
  // (YYYYMMDD), chosen by the time `when`; nothing is open yet. An empty name
  // stands for names that could not be built: no open succeeds then.
  DayFile(std::string name, int day, std::time_t when);

  const std::string& Name() const { return name_; }
  // The name's last element, teskov.log-YYYYMMDD: what the directory holds.
  const std::string& Base() const { return base_; }
  int Day() const { return day_; }
  std::time_t When() const { return when_; }

  bool IsOpen() const { return static_cast<bool>(fd_); }
  // True when a file is held and `st` describes it.
  bool Holds(const struct stat& st) const;
  // The status of the file held (its size, and st_nlink 0 once it has no
  // name left).
  [[nodiscard]] sysio::Result<struct stat> Status() const;

  // Opens the day's base name in `directory` (LogDirectory::OpenLogFile) in
  // place of the file held. On failure the file held stays and the error
  // comes back; Failing() then stays true until an open succeeds, so that a
  // caller reports a run of failures once. A file that a root process creates
  // so in a directory that another account owns is handed to that account
  // (owner and group the directory's, mode as created), through the
  // descriptor of the file this open created and nothing else. Every new
  // day's file (at creation, after a rotation, on a new date) is made here.
  [[nodiscard]] sysio::Result<void> Open(const LogDirectory& directory);

  // Open, to follow the day's name, tried at most once a second while it
  // fails: within a second of a failed try (`nowNs`, CLOCK_MONOTONIC) it
  // fails at once with EAGAIN, Failing() still true, so that a name that
  // holds what cannot be opened costs the records meanwhile no open each.
  [[nodiscard]] sysio::Result<void> Follow(const LogDirectory& directory, std::int64_t nowNs);

  // The same for the file `name` of another date (`day`, chosen by `when`):
  // on success it becomes the day's file, with its name and date; on failure
  // nothing changes, and FailedDate() is `day`. No other try for that date is
  // made before `nowNs` + 1 s (CLOCK_MONOTONIC): until then it fails at once
  // with EAGAIN, so a refused name costs the records of a new date no open
  // each.
  [[nodiscard]] sysio::Result<void> OpenDate(const LogDirectory& directory, std::string name,
                                             int day, std::time_t when, std::int64_t nowNs);
  // The date whose file did not open at the last try, 0 when it opened; a
  // caller reports the first failure for each date.
  int FailedDate() const { return failedDate_; }

  // Makes `name` of `day` the day's file without opening it: the file held
  // is closed, and records find none until a rotation opens one.
  void NameWithoutFile(std::string name, int day, std::time_t when);

  // An Open has failed, and none has succeeded since.
  bool Failing() const { return failing_; }

  // Gives up the file held and hands its descriptor over (to be flushed
  // after a rotation); no file is held afterwards.
  [[nodiscard]] sysio::internal::UniqueFd Release();

  // Appends `line` with one write when a file is held; a failed write loses
  // the line. A write cut short (the volume filled up in mid-line, or a
  // file-size limit) is finished with a second write. When that falls short
  // too, what both wrote is taken back out, so that the next line starts on
  // a line of its own and only this line is lost — but only when the two
  // fragments lie side by side and the file ends with them: when another
  // writer's line came between them or after them, the file is left as it
  // is, a torn line of this one rather than a cut one of another's.
  void Append(std::string_view line);

 private:
  std::string name_;
  std::string base_;
  int day_ = 0;
  std::time_t when_ = 0;
  sysio::internal::UniqueFd fd_;
  dev_t dev_ = 0;  // identity of the file held, from its open
  ino_t ino_ = 0;
  bool failing_ = false;
  int failedDate_ = 0;
  std::int64_t dateRetryAtNs_ = 0;
  std::int64_t followRetryAtNs_ = 0;  // no follow is tried before this time
};

}  // namespace tesk::log_internal
