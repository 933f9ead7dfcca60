// instanceguard: whether the telephony service of this installation runs now,
// judged from its pid file and the process that the file names, with the
// reason when a process is passed over. CheckPID (daemon.h) is its answer
// for the environment's home.
//
//   const tesk::InstanceVerdict v = tesk::CheckInstance(environ);
//   if (v.running) ... "Orvane Already Running. Terminating..."
//   ... once the log is open: if (!v.passedOver.empty()) log it
//
// A stale pid file names a process id that any account may come to hold, so
// the name alone ("orvane" in the executable's path) does not make a process
// the service: it must also be one that the installation could have started
// (see CheckInstance). Everything about the process is read through one
// descriptor of its /proc directory: if the process ends and its id is
// reused meanwhile, the reads fail rather than describe the newcomer.
//
// Not installed. Prints nothing; reads the environment only in the form
// that takes it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace tesk {

// What the instance guard found.
struct InstanceVerdict {
  // The telephony service runs: the start must not go on.
  bool running = false;
  // When the pid file names a process that carries the service's name but
  // is not taken for it, or that cannot be judged: which process and why,
  // one line for the installation log. Empty otherwise (no pid file, no such
  // process, a process without the name, or the service running).
  std::string passedOver;
};

// What the guard judges with.
struct InstanceInputs {
  std::string pidFile;             // <home>/orvane.pid
  std::string procRoot = "/proc";  // where processes are looked up
  uid_t self = ::geteuid();        // the account the loader acts as
};

// Judges the process that `inputs.pidFile` names. The pid file is opened
// without blocking and read once, at most 12 bytes, only when it is a
// regular file; its text must be 1 to 12 ASCII digits. The process runs as
// the service when its executable's path (procRoot/<pid>/exe) contains
// "orvane" and, besides, at least one of these holds:
//   - it runs (real uid) as root, as `self`, or as the pid file's owner;
//   - it started no later than the pid file was last written (a process
//     that started after cannot be the one that wrote it, or that a
//     wrapper wrote it for);
//   - the executable file it runs (the inode, also when it has been
//     replaced or removed on disk since) is owned by root or `self` and
//     writable by no one else.
// Every other doubt answers "not running", as before: with /proc not
// mounted, or the process's files unreadable, nothing can be judged and the
// start goes on; passedOver then says so.
[[nodiscard]] InstanceVerdict CheckInstance(const InstanceInputs& inputs);

// The same for the home that the first TESKOV_ROOT entry of `envp` names
// (<home>/orvane.pid). No such entry: not running, nothing passed over.
[[nodiscard]] InstanceVerdict CheckInstance(const char* const* envp);

}  // namespace tesk
