// Clang thread-safety annotations.
//
// A type marked CAPABILITY is a lock; a field marked GUARDED_BY(m) may be
// touched only while m is held; a function marked REQUIRES(m) expects its
// caller to hold m, ACQUIRE/RELEASE take and give it back, EXCLUDES(m) must
// not be called with m held. With clang's -Wthread-safety (on in every clang
// build of the logger) an access that breaks these rules does not compile.
// Other compilers ignore the annotations.
#pragma once

#if defined(__clang__)
#define TESK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TESK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) TESK_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY TESK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(m) TESK_THREAD_ANNOTATION(guarded_by(m))
#define REQUIRES(...) TESK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TESK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TESK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TESK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TESK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
