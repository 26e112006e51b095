//===- TAVRIK/lib/Driver/DeviceContext/HandlerQueueMutex.h - The handler queue's lock -*- C++ -*-===//
//
// The lock of a context's event-handler queue. It is held only to link or
// unlink a node and to ask the head node's event whether it is complete,
// never while a handler runs, and a buffer release takes it twice (the poll,
// then queuing the flush). So taking it is one exchange and releasing it a
// plain store; a waiter reads the word until it looks free and backs off with
// the shared retry discipline (spin, yield, then short sleeps).
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_HANDLERQUEUEMUTEX_H
#define XELRT_TAVRIK_DRIVER_HANDLERQUEUEMUTEX_H

#include "runtime/Support.h"

#include <atomic>

namespace Q::Driver {

/// A BasicLockable: used through std::lock_guard and std::unique_lock.
class HandlerQueueMutex {
public:
  void lock() {
    if (!held.exchange(true, std::memory_order_acquire)) [[likely]]
      return;
    waitAndLock();
  }
  void unlock() { held.store(false, std::memory_order_release); }

private:
  // Out of line: the waiting loop's state would otherwise cost every
  // caller registers and stack on the uncontended path.
  [[gnu::noinline, clang::preserve_most]] void waitAndLock() {
    SpinWait wait;
    do {
      while (held.load(std::memory_order_relaxed))
        wait.wait();
    } while (held.exchange(true, std::memory_order_acquire));
  }

  std::atomic<bool> held{false};
};

} // namespace Q::Driver

#endif
