// startchannel: the channel over which the detached process tells the waiting
// process how the start went, and the waiting process's side of it. Used by
// DeamonizeProcessCheck only; the detached side is StartOutcome (daemon.h).
//
// One message a report (a sequenced-packet socket pair keeps its bounds): a
// kind byte, then its payload:
//   'L' <pid in decimal>   the check program runs
//   'F' <reason>           nothing runs, and why
//   'A'                    the owner was dropped without a report
// Both ends are close-on-exec, so the check program holds neither: the
// channel's end is the detached process's end.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "sysio/internal/unique_fd.h"
#include "teskutil/daemon.h"

namespace tesk::start_internal {

inline constexpr char kLaunched = 'L';
inline constexpr char kFailed = 'F';
inline constexpr char kAbandoned = 'A';

class Channel {
 public:
  // Makes both ends. Returns 0, or the error number of the failed socketpair.
  [[nodiscard]] int Open() noexcept;

  // In the child of the fork: lets go of the waiting end and hands over the
  // reporting end as the duty to report.
  [[nodiscard]] StartOutcome TakeReporting() noexcept;

  // In the parent of the fork: lets go of the reporting end, waits for the
  // outcome that the child `detached` reports, at most `wait`, tells it to the
  // service manager where there is one (daemon.h says how), and returns the
  // exit status: 0 for a launch, 1 for anything else.
  [[nodiscard]] int AwaitOutcome(pid_t detached, std::chrono::milliseconds wait);

 private:
  sysio::internal::UniqueFd waiting_;
  sysio::internal::UniqueFd reporting_;
};

}  // namespace tesk::start_internal
