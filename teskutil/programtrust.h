// programtrust: whether the check program may be started with this process's
// rights, judged once, before the start and by the same rule that a start
// applies, so that `loader --check` and the launch can never disagree.
#pragma once

#include <string>

#include "sysio/result.h"

namespace tesk {

// Judges the program at `path`, to be started with the environment `envp`,
// by the walk's trusted rule (sysio/walk.h): the file and every directory and
// link on the way to it must be root's or the effective user's alone.
// Returns the link-free path to start it by, or the refusal, whose text names
// what stopped the walk and why, for the caller to put after its verb and
// path ("fork/exec <path>: <text>").
[[nodiscard]] sysio::Result<std::string> JudgeProgram(const std::string& path,
                                                      const char* const* envp);

}  // namespace tesk
