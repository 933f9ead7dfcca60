// Clang thread-safety annotations: the lock discipline, written where the
// compiler checks it.
//
// Internal to teskov: installed only because the shared modules' headers
// annotate their locks with it; a program that uses the modules must not rely
// on it. Every layer of this tree may.
//
// A type marked TESK_CAPABILITY is a lock; a field marked TESK_GUARDED_BY(m)
// may be touched only while m is held, and what a pointer field marked
// TESK_PT_GUARDED_BY(m) points to likewise; a function marked TESK_REQUIRES(m)
// expects its caller to hold m, TESK_ACQUIRE/TESK_RELEASE take and give it
// back, TESK_EXCLUDES(m) must not be called with m held, and
// TESK_NO_THREAD_SAFETY_ANALYSIS exempts a function whose locking the
// analysis cannot follow (locks taken in a loop). Every clang build of this
// tree compiles with -Wthread-safety, and `scripts/test lockcheck` makes each
// break of these rules an error. Other compilers ignore the annotations.
//
// Macros have no namespace: every name carries the TESK_ prefix, so that it
// cannot clash with a program's own macros (a build with -DRELEASE, say).
#pragma once

#if defined(__clang__)
#define TESK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TESK_THREAD_ANNOTATION(x)
#endif

#define TESK_CAPABILITY(name) TESK_THREAD_ANNOTATION(capability(name))
#define TESK_SCOPED_CAPABILITY TESK_THREAD_ANNOTATION(scoped_lockable)
#define TESK_GUARDED_BY(m) TESK_THREAD_ANNOTATION(guarded_by(m))
#define TESK_PT_GUARDED_BY(m) TESK_THREAD_ANNOTATION(pt_guarded_by(m))
#define TESK_REQUIRES(...) TESK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TESK_ACQUIRE(...) TESK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TESK_RELEASE(...) TESK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TESK_TRY_ACQUIRE(...) TESK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TESK_EXCLUDES(...) TESK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TESK_NO_THREAD_SAFETY_ANALYSIS TESK_THREAD_ANNOTATION(no_thread_safety_analysis)
