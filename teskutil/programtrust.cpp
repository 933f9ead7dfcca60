#include "teskutil/programtrust.h"

#include <fcntl.h>

#include <optional>
#include <utility>

#include "sysio/walk.h"

namespace tesk {

sysio::Result<std::string> JudgeProgram(const std::string& path, const char* const* envp) {
  (void)envp;  // what the program is started with is not judged yet
  sysio::Result<sysio::Walked> program =
      sysio::WalkPath(path, {O_PATH, std::nullopt, /*trusted=*/true});
  if (!program) return program.error();
  return std::move(program->path);
}

}  // namespace tesk
