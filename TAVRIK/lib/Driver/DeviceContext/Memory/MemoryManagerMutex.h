//===- TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerMutex.h - The manager lock -*- C++ -*-===//
//
// The lock every allocation and release of a manager takes, held for a few
// dozen instructions. Locked instructions dominate that path, so taking the
// lock is one exchange and releasing it a plain store; a waiter reads the
// word until it looks free and backs off with the shared retry discipline
// (spin, yield, then short sleeps), which also covers a holder that waits on
// the device while queuing a flush handler.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_MEMORYMANAGERMUTEX_H
#define XELRT_TAVRIK_DRIVER_MEMORYMANAGERMUTEX_H

#include "runtime/Support.h"
#include "runtime/ThreadSafety.h"

#include <atomic>

namespace Q::Driver {

class XELRT_CAPABILITY("mutex") MemoryManagerMutex {
public:
  void lock() XELRT_ACQUIRE() {
    if (!held.exchange(true, std::memory_order_acquire)) [[likely]]
      return;
    waitAndLock();
  }
  /// Takes the lock when it is free; never waits.
  bool tryLock() XELRT_TRY_ACQUIRE(true) { return !held.exchange(true, std::memory_order_acquire); }
  void unlock() XELRT_RELEASE() { held.store(false, std::memory_order_release); }

private:
  // Out of line: the waiting loop's state would otherwise cost every
  // caller registers and stack on the uncontended path.
  [[gnu::noinline, clang::preserve_most]] void waitAndLock() XELRT_ACQUIRE() {
    SpinWait wait;
    do {
      while (held.load(std::memory_order_relaxed))
        wait.wait();
    } while (held.exchange(true, std::memory_order_acquire));
  }

  std::atomic<bool> held{false};
};

/// Holds a manager lock from construction to destruction, or to unlock().
class XELRT_SCOPED_CAPABILITY MemoryManagerLock {
public:
  explicit MemoryManagerLock(MemoryManagerMutex &mutex) XELRT_ACQUIRE(mutex) : mutex(mutex) { mutex.lock(); }
  /// Takes over \p mutex, which the caller holds.
  struct Adopt {};
  MemoryManagerLock(MemoryManagerMutex &mutex, Adopt) XELRT_REQUIRES(mutex) : mutex(mutex) {}
  ~MemoryManagerLock() XELRT_RELEASE() {
    if (locked)
      mutex.unlock();
  }
  /// Releases the lock early; the destructor then leaves it alone.
  void unlock() XELRT_RELEASE() {
    locked = false;
    mutex.unlock();
  }
  MemoryManagerLock(const MemoryManagerLock &) = delete;
  MemoryManagerLock &operator=(const MemoryManagerLock &) = delete;

private:
  MemoryManagerMutex &mutex;
  bool locked = true;
};

} // namespace Q::Driver

#endif
