// stopper [--] pid [further arguments]: sends the interrupt signal to pid.
#include "stopper/stopper.h"

int main(int argc, char** argv) {
  return stopper::Run(argc, argv, stopper::SystemIo());
}
