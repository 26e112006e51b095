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

/// The definition the hook forwards to: the first one in the global search
/// order (a sanitizer's interceptor in sanitizer builds), unless that is the
/// hook itself, and then the C library's own.
CreateThreadFn resolveSystemCreateThread(const void *hook) {
  auto first = reinterpret_cast<CreateThreadFn>(::dlsym(RTLD_DEFAULT, "pthread_create"));
  if (first && reinterpret_cast<const void *>(first) != hook)
    return first;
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
  static const CreateThreadFn system = resolveSystemCreateThread(hook);
  if (!system)
    return EAGAIN;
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
