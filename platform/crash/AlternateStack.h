//===- platform/crash/AlternateStack.h - Per-thread signal stacks -*- C++ -*-===//
//
// A crash handler must run even when the crashing thread overflowed its
// stack, so every thread gets an alternate signal stack of its own. Threads
// reach here through the process-wide thread-creation hook; the thread that
// starts crash reporting asks for one itself.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLATFORM_CRASH_ALTERNATESTACK_H
#define XELRT_PLATFORM_CRASH_ALTERNATESTACK_H

#include <pthread.h>

namespace Q::Crash {

/// Gives the calling thread an alternate signal stack unless it has one. A
/// stack made here is switched off and unmapped when the thread ends.
void ensureAlternateStack();

/// Starts a thread as pthread_create does, through whichever definition the
/// process would use without \p hook (the exported pthread_create that calls
/// this: a sanitizer's interceptor, or the C library's), and gives the new
/// thread an alternate signal stack before its start routine runs.
int createThreadWithAlternateStack(const void *hook, pthread_t *thread, const pthread_attr_t *attributes,
                                   void *(*startRoutine)(void *), void *argument);

} // namespace Q::Crash

#endif
