// Test support: crashes at known source lines, for the tests that read the crash report.
// Each line that a test looks for carries a comment "site: <name>" in crashsites.cpp.
// The file is built optimised, so that an inlined call is really inlined.
#pragma once

namespace crashwrap::testprog {

// Null store two calls deep: NullStoreTwoDeep -> CallsNullStore -> NullStore.
void NullStoreTwoDeep();
// An uncaught std::runtime_error("thrown two calls deep") from ThrowTwoDeep -> ThrowMiddle
// -> ThrowHere.
void ThrowTwoDeep();
// A null store inside a function that the compiler inlined into CallsInlinedStore.
void CallsInlinedStore();
// NullStoreTwoDeep in a thread of its own; the main thread waits for it.
void NullStoreInThread();

}  // namespace crashwrap::testprog
