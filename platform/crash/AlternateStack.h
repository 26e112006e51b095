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

/// Starts a thread through the C library's pthread_create and gives the new
/// thread an alternate signal stack before its start routine runs. \p hook is
/// the exported pthread_create that calls this: when another definition comes
/// first (a sanitizer's interceptor), the thread is started as it is.
int createThreadWithAlternateStack(const void *hook, pthread_t *thread, const pthread_attr_t *attributes,
                                   void *(*startRoutine)(void *), void *argument);

} // namespace Q::Crash

#endif
