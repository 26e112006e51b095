//===- platform/crash/AlternateStack.cpp - Per-thread signal stacks -------===//
#include "platform/crash/AlternateStack.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <dlfcn.h>
#include <sys/mman.h>

namespace Q::Crash {

namespace {

constexpr size_t AlternateStackSize = 64 * 1024;

/// The stack this thread installed, released when the thread ends (also
/// through pthread_exit). A stack someone else installed is left alone.
struct OwnedAlternateStack {
  void *memory = nullptr;

  ~OwnedAlternateStack() {
    if (!memory)
      return;
    stack_t current;
    if (::sigaltstack(nullptr, &current) != 0 || current.ss_sp != memory || (current.ss_flags & SS_ONSTACK))
      return;
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    if (::sigaltstack(&off, nullptr) == 0)
      ::munmap(memory, AlternateStackSize);
  }
};

thread_local OwnedAlternateStack ownedStack;

using CreateThreadFn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

/// The definition the hook forwards to: always the C library's own. A
/// sanitizer's interceptor, which comes before the hook in the search order,
/// looks up "the next pthread_create" and so reaches the hook: forwarding
/// back to the first definition would go round in a circle.
CreateThreadFn resolveSystemCreateThread() {
  void *libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (!libc)
    return nullptr;
  auto system = reinterpret_cast<CreateThreadFn>(::dlvsym(libc, "pthread_create", "GLIBC_2.34"));
  if (!system)
    system = reinterpret_cast<CreateThreadFn>(::dlvsym(libc, "pthread_create", "GLIBC_2.2.5"));
  ::dlclose(libc);
  return system;
}

struct ThreadStart {
  void *(*routine)(void *);
  void *argument;
};

void *startWithAlternateStack(void *opaque) {
  ThreadStart start = *static_cast<ThreadStart *>(opaque);
  std::free(opaque);
  ensureAlternateStack();
  return start.routine(start.argument);
}

} // namespace

void ensureAlternateStack() {
  stack_t current;
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
    return;
  void *memory = ::mmap(nullptr, AlternateStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED)
    return;
  stack_t stack = {};
  stack.ss_sp = memory;
  stack.ss_size = AlternateStackSize;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(memory, AlternateStackSize);
    return;
  }
  ownedStack.memory = memory;
}

int createThreadWithAlternateStack(const void *hook, pthread_t *thread, const pthread_attr_t *attributes,
                                   void *(*startRoutine)(void *), void *argument) {
  static const CreateThreadFn system = resolveSystemCreateThread();
  // A sanitizer's interceptor first in the search order starts its threads
  // through this hook and runs its own code first on them: those threads are
  // started as they are, with nothing of ours before the sanitizer's.
  static const bool hookIsFirst = ::dlsym(RTLD_DEFAULT, "pthread_create") == hook;
  if (!system)
    return EAGAIN;
  if (!hookIsFirst)
    return system(thread, attributes, startRoutine, argument);
  auto *start = static_cast<ThreadStart *>(std::malloc(sizeof(ThreadStart)));
  if (!start)
    return EAGAIN;
  *start = {startRoutine, argument};
  int result = system(thread, attributes, &startWithAlternateStack, start);
  if (result != 0)
    std::free(start);
  return result;
}

} // namespace Q::Crash
