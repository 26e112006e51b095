//===- init/ThreadCreationHook.cpp - Every thread gets a signal stack ----===//
//
// The library exports pthread_create for the whole process: it comes before
// the C library in a host's search order, so every thread the host or its
// libraries start gets an alternate signal stack, and a stack overflow on any
// thread can still be reported. The crash client does the work and forwards
// to the C library's definition (a sanitizer's interceptor, first in the
// search order, reaches this hook as its "next" definition).
//
//===----------------------------------------------------------------------===//
#include "platform/crash/AlternateStack.h"

#include <pthread.h>

extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t *thread,
                                                                     const pthread_attr_t *attributes,
                                                                     void *(*startRoutine)(void *),
                                                                     void *argument) noexcept {
  return Q::Crash::createThreadWithAlternateStack(reinterpret_cast<const void *>(&pthread_create), thread, attributes,
                                                  startRoutine, argument);
}
