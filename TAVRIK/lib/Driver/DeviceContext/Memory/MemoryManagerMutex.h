//===- TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerMutex.h - The manager lock -*- C++ -*-===//
//
// The lock every allocation and release of a manager takes, held for a few
// dozen instructions. A locked instruction costs more than the rest of a
// cache hit, and a manager is mostly used from one thread at a time, so the
// lock is biased: once a thread has taken it biasThreshold() times in a row,
// with no other thread in between, that thread (the favoured one) takes and
// releases it with plain loads and stores. Any other thread that wants it
// then revokes the bias: it takes the lock word, makes every running thread
// of the process pass a memory barrier (asymmetricHeavyFence) and waits until
// the favoured thread is outside. Each revocation doubles the run needed to
// bias again, so threads that take turns settle on the ordinary lock: one
// exchange to take it, a plain store to release it.
//
// The favoured thread is the first to earn the bias and stays so for the
// lock's life; only it writes `favouredInside`, so a thread stopped between
// reading the bias and announcing itself can never overwrite another's
// announcement. A waiter reads the word until it looks free and backs off
// with the shared retry discipline (spin, yield, then short sleeps), which
// also covers a holder that waits on the device while queuing a flush
// handler.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_MEMORYMANAGERMUTEX_H
#define XELRT_TAVRIK_DRIVER_MEMORYMANAGERMUTEX_H

#include "runtime/AsymmetricFence.h"
#include "runtime/Export.h"
#include "runtime/ThreadSafety.h"

#include <atomic>
#include <cstdint>

namespace Q::Driver {

class XELRT_CAPABILITY("mutex") XELRT_API MemoryManagerMutex {
public:
  // The lock's own operations are outside the lock analysis: it cannot
  // follow a lock made of atomics.

  void lock() XELRT_ACQUIRE() XELRT_NO_THREAD_SAFETY_ANALYSIS {
    if (tryFavouredLock()) [[likely]]
      return;
    lockSlow();
  }
  /// Takes the lock when it is free; never waits. Also false when the lock
  /// is biased to another thread: revoking the bias waits for that thread.
  bool tryLock() XELRT_TRY_ACQUIRE(true) XELRT_NO_THREAD_SAFETY_ANALYSIS { return tryFavouredLock() || tryLockSlow(); }
  void unlock() XELRT_RELEASE() XELRT_NO_THREAD_SAFETY_ANALYSIS {
    // Another thread may find the favoured thread's announcement here for
    // a moment (it is about to withdraw it): the tag tells whose it is.
    if (favouredInside.load(std::memory_order_relaxed) == currentThreadTag())
      favouredInside.store(0, std::memory_order_release);
    else // only the holder writes the word: the bias bit stays as it is
      word.store(word.load(std::memory_order_relaxed) & ~Held, std::memory_order_release);
  }

  /// Whether a thread may take the lock without a locked instruction; for
  /// tests and benchmarks.
  bool isBiased() const { return word.load(std::memory_order_relaxed) & Biased; }
  /// The run of takes by one thread that biases the lock now; for tests.
  uint32_t biasThreshold() const XELRT_NO_THREAD_SAFETY_ANALYSIS { return runToBias; }

  static constexpr uint32_t FirstBiasThreshold = 64;
  static constexpr uint32_t LastBiasThreshold = uint32_t(1) << 20;

private:
  /// A value unique to each running thread: its thread pointer.
  static uintptr_t currentThreadTag() {
#if defined(__x86_64__) || defined(__aarch64__)
    return reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
#else
    static thread_local char tag;
    return reinterpret_cast<uintptr_t>(&tag);
#endif
  }

  /// The favoured thread's way in: announce, then check that the bias still
  /// stands and nobody holds the word. The light fence pairs with the heavy
  /// fence of a revoking thread, which stores the word before its fence and
  /// reads the announcement after it.
  bool tryFavouredLock() XELRT_TRY_ACQUIRE(true) XELRT_NO_THREAD_SAFETY_ANALYSIS {
    uintptr_t self = currentThreadTag();
    if (favoured.load(std::memory_order_relaxed) != self)
      return false;
    favouredInside.store(self, std::memory_order_relaxed);
    asymmetricLightFence();
    if (word.load(std::memory_order_acquire) == Biased) [[likely]]
      return true;
    favouredInside.store(0, std::memory_order_release);
    return false;
  }

  // Out of line: their state would otherwise cost every caller registers
  // and stack on the favoured path.
  [[gnu::noinline]] void lockSlow() XELRT_ACQUIRE() XELRT_NO_THREAD_SAFETY_ANALYSIS;
  [[gnu::noinline]] bool tryLockSlow() XELRT_TRY_ACQUIRE(true) XELRT_NO_THREAD_SAFETY_ANALYSIS;
  /// With the word taken by \p self, which is not the favoured thread of a
  /// biased lock: counts its run and biases the lock to it once the run is
  /// long enough.
  void countRun(uintptr_t self) XELRT_REQUIRES(this);
  /// With the word taken by \p self: ends the bias once the favoured
  /// thread is outside, and starts \p self's run.
  void revokeBias(uintptr_t self) XELRT_REQUIRES(this);

  // The lock word: Held is taken by every thread but a biased favoured one;
  // Biased changes only while Held is set, by the holder.
  // (32 bits: taking it is then one bit-test-and-set, not a loop.)
  static constexpr uint32_t Held = 1, Biased = 2;
  std::atomic<uint32_t> word{0};
  // The favoured thread's tag while it holds the lock through its own way
  // in; written only by that thread.
  std::atomic<uintptr_t> favouredInside{0};
  std::atomic<uintptr_t> favoured{0}; // set once, with the word held
  // With the word held:
  uintptr_t lastTaker XELRT_GUARDED_BY(this) = 0;
  uint32_t run XELRT_GUARDED_BY(this) = 0;
  uint32_t runToBias XELRT_GUARDED_BY(this) = FirstBiasThreshold;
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
