//===- runtime/ThreadSafety.h - Lock annotations for clang -*- C++ -*-===//
//
// clang's thread-safety analysis (-Wthread-safety) checks at compile time
// that members marked XELRT_GUARDED_BY are touched only with their lock held
// and that functions marked XELRT_REQUIRES are called that way. The project's
// own lock types carry the capability annotations; other compilers see
// nothing.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_RUNTIME_THREADSAFETY_H
#define XELRT_RUNTIME_THREADSAFETY_H

#if defined(__clang__)
#define XELRT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define XELRT_THREAD_ANNOTATION(x)
#endif

/// A type whose objects are locks.
#define XELRT_CAPABILITY(name) XELRT_THREAD_ANNOTATION(capability(name))
/// A type that holds a lock for its lifetime.
#define XELRT_SCOPED_CAPABILITY XELRT_THREAD_ANNOTATION(scoped_lockable)
/// A member read and written only with \p lock held.
#define XELRT_GUARDED_BY(lock) XELRT_THREAD_ANNOTATION(guarded_by(lock))
/// A pointer member whose pointee is read and written only with \p lock held.
#define XELRT_PT_GUARDED_BY(lock) XELRT_THREAD_ANNOTATION(pt_guarded_by(lock))
/// The function is called with the locks held and returns with them held.
#define XELRT_REQUIRES(...) XELRT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
/// The function takes the locks (or, on a scoped lock, its lock).
#define XELRT_ACQUIRE(...) XELRT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
/// The function releases the locks.
#define XELRT_RELEASE(...) XELRT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
/// The function takes the lock when it returns \p result.
#define XELRT_TRY_ACQUIRE(...) XELRT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
/// After a call the analysis takes the lock as held: for a caller that holds
/// it under another name.
#define XELRT_ASSERT_CAPABILITY(lock) XELRT_THREAD_ANNOTATION(assert_capability(lock))
/// The function must be called without the locks held (it takes them).
#define XELRT_EXCLUDES(...) XELRT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
/// The function is not checked: what it does with locks is beyond the analysis.
#define XELRT_NO_THREAD_SAFETY_ANALYSIS XELRT_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif
