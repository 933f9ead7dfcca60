// Fixtures of the logger's tests: a log section with given rotation texts and
// a volume filled up to a given free space. Temporary directories, files and
// children come from testsupport/.
#pragma once

#include <fcntl.h>
#include <unistd.h>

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

}  // namespace tesk::logtest
