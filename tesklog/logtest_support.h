// Fixtures of the logger's tests: a log section with given rotation texts, a
// volume filled up to a given free space, and a clock the test sets.
// Temporary directories, files and children come from testsupport/.
#pragma once

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

#include "teskconf/teskconf.h"
#include "testsupport/child.h"
#include "testsupport/files.h"
#include "testsupport/tempdir.h"

namespace tesk::logtest {

inline LogConfig MakeConfig(std::string yesno, std::string size, std::string num,
                            std::int64_t disklimit = 0) {
  LogConfig conf;
  conf.RotateConfig.YesNo = std::move(yesno);
  conf.RotateConfig.Size = std::move(size);
  conf.RotateConfig.Num = std::move(num);
  conf.Disklimit = disklimit;
  return conf;
}

// Fills the volume that holds `dir` with the file `dir`/filler until at most
// `leaveBytes` remain available (0: until the volume refuses more).
inline bool FillVolume(const std::string& dir, std::uint64_t leaveBytes) {
  const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'f');
  for (;;) {
    if (leaveBytes > 0) {
      std::error_code ec;
      if (std::filesystem::space(dir, ec).available <= leaveBytes) break;
    }
    if (write(fd, block.data(), block.size()) <= 0) break;
  }
  close(fd);
  return true;
}

// A clock for a logger under test (LogHooks::clock): CLOCK_MONOTONIC stands
// where the test puts it (AdvanceMonotonicMs), and so does CLOCK_REALTIME once
// the test has set it (SetRealtime); every other clock is the system's.
inline std::atomic<std::int64_t> gMonotonicNs{1'000'000'000'000};
inline constexpr std::int64_t kSystemRealtime = INT64_MIN;
inline std::atomic<std::int64_t> gRealtimeNs{kSystemRealtime};

inline int TestClock(clockid_t id, struct timespec* now) {
  std::int64_t ns;
  if (id == CLOCK_MONOTONIC) {
    ns = gMonotonicNs.load();
  } else if (id == CLOCK_REALTIME && gRealtimeNs.load() != kSystemRealtime) {
    ns = gRealtimeNs.load();
  } else {
    return ::clock_gettime(id, now);
  }
  // Seconds rounded down, so that a time before 1970 has 0 <= tv_nsec < 1e9.
  std::int64_t seconds = ns / 1'000'000'000;
  std::int64_t rest = ns % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  now->tv_sec = static_cast<time_t>(seconds);
  now->tv_nsec = static_cast<long>(rest);
  return 0;
}

inline void AdvanceMonotonicMs(std::int64_t ms) {
  gMonotonicNs += ms * 1'000'000;
}

// Makes CLOCK_REALTIME read `seconds` since 1970 plus `micros`, until set again.
inline void SetRealtime(std::time_t seconds, std::int64_t micros = 0) {
  gRealtimeNs = static_cast<std::int64_t>(seconds) * 1'000'000'000 + micros * 1'000;
}

// The local time `hour`:`minute`:`second` on the given day, in seconds since 1970.
inline std::time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  return std::mktime(&local);
}

}  // namespace tesk::logtest
