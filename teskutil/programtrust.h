// programtrust: whether the check program may be started with this process's
// rights, judged once, before the start and by the same rule that a start
// applies, so that `loader --check` and the launch can never disagree.
#pragma once

#include <string>

#include "sysio/result.h"

namespace tesk {

// Judges the program at `path`, to be started with the environment `envp`,
// by the walk's trusted rule (sysio/walk.h): the file and every directory and
// link on the way to it must be root's or the effective user's alone, and so
// must everything the program runs with that is not the system's own:
//   - the interpreter on its "#!" line and that one's own, as deep as the
//     kernel follows them; for "#!.../env X", X as env finds it on PATH of
//     `envp`, and every PATH directory searched before it;
//   - for a dynamically linked program (and each interpreter, env and X that
//     is one): its program interpreter, every DT_RPATH/DT_RUNPATH directory
//     ($ORIGIN and $PLATFORM substituted, $LIB refused), every DT_NEEDED
//     entry holding a '/', every library that the dynamic linker would take
//     from one of those directories, with the same again for it;
//     LD_PRELOAD, LD_AUDIT and LD_LIBRARY_PATH of `envp` likewise.
// Libraries from the system's default directories are the dynamic linker's
// and are not judged. Everything read is read from what the walk opened,
// within bounds (internal/elfreader.h), never by name again.
// Returns the link-free path to start it by, or the refusal, whose text names
// the path that failed, how the program reaches it and why ("<program> runs
// under /opt/x/sh: /opt/x is owned by uid 1000; ..."; for the program itself,
// the walk's own text), for the caller to put after its verb and path
// ("fork/exec <path>: <text>"). Malformed programs and libraries are refused
// with the reason; nothing here can crash on what a file holds.
[[nodiscard]] sysio::Result<std::string> JudgeProgram(const std::string& path,
                                                      const char* const* envp);

}  // namespace tesk
