#include "crashwrap/testing/crashsites.h"

#include <stdexcept>
#include <thread>

namespace crashwrap::testprog {
namespace {

// Hidden from the sanitizers and the optimiser so that the store really faults.
__attribute__((noinline, no_sanitize("undefined", "address"))) void NullStore() {
  volatile int* volatile pointer = nullptr;
  *pointer = 1;  // site: null store
}

__attribute__((noinline)) void CallsNullStore() {
  NullStore();  // site: calls null store
}

__attribute__((noinline)) void ThrowHere() {
  throw std::runtime_error("thrown two calls deep");  // site: throw
}

__attribute__((noinline)) void ThrowMiddle() {
  ThrowHere();  // site: calls throw
}

__attribute__((always_inline, no_sanitize("undefined", "address"))) inline void InlinedStore(
    volatile int* pointer) {
  *pointer = 2;  // site: inlined store
}

}  // namespace

void NullStoreTwoDeep() {
  CallsNullStore();  // site: calls calls null store
}

void ThrowTwoDeep() {
  ThrowMiddle();  // site: calls middle
}

__attribute__((noinline, no_sanitize("undefined", "address"))) void CallsInlinedStore() {
  volatile int* volatile pointer = nullptr;
  InlinedStore(pointer);  // site: calls inlined store
}

void NullStoreInThread() {
  std::thread thread(NullStoreTwoDeep);  // site: thread start
  thread.join();
}

}  // namespace crashwrap::testprog
