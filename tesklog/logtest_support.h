// Fixtures of the logger's tests: a log section with given rotation texts, a
// volume filled up to a given free space, and a clock the test sets.
// Temporary directories, files and children come from testsupport/.
#pragma once

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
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

// A clock for a logger under test (LogHooks::clock): CLOCK_MONOTONIC
// stands where the test puts it (AdvanceMonotonicMs); every other clock is the
// system's.
inline std::atomic<std::int64_t> gMonotonicNs{1'000'000'000'000};

inline int TestClock(clockid_t id, struct timespec* now) {
  if (id != CLOCK_MONOTONIC) return ::clock_gettime(id, now);
  const std::int64_t ns = gMonotonicNs.load();
  now->tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  now->tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return 0;
}

inline void AdvanceMonotonicMs(std::int64_t ms) {
  gMonotonicNs += ms * 1'000'000;
}

}  // namespace tesk::logtest
