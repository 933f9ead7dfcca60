// stopper [--] pid [further arguments]: sends the interrupt signal to pid.
#include <signal.h>

#include "stopper/stopper.h"

int main(int argc, char** argv) {
  // A closed standard output or error stream must not end the program before
  // it reaches its exit status: a failed write is ignored.
  ::signal(SIGPIPE, SIG_IGN);
  return stopper::Run(argc, argv, stopper::SystemIo());
}
