// A deliberate break of the lock discipline, never part of any target:
// `scripts/test lockcheck` compiles it with the flags of its build and insists
// that the thread-safety analysis rejects it, so that a build in which the
// analysis is off (another compiler, a lost flag) cannot pass the check
// unnoticed.
#include "sysio/internal/mutex.h"

namespace {

class Counter {
 public:
  void Add() { ++count_; }  // touches count_ without holding mu_

 private:
  sysio::internal::Mutex mu_;
  int count_ TESK_GUARDED_BY(mu_) = 0;
};

}  // namespace

int main() {
  Counter counter;
  counter.Add();
  return 0;
}
