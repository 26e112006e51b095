//===- runtime/ChainRef.h - Counted references to chain values -*- C++ -*-===//
//
// Chain values are asynchronous values of type "Q::Corvel::Chain" that carry
// no payload and become available once the work they stand for has run; the
// CPU device context orders its work with them. A ChainRef makes, publishes,
// waits for and holds one.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_RUNTIME_CHAINREF_H
#define XELRT_RUNTIME_CHAINREF_H

#include "runtime/AsyncValue.h"
#include "runtime/Support.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace Q::Corvel {

/// A counted reference to a chain value (or null).
class ChainRef {
public:
  ChainRef() = default;
  /// Takes over one reference the caller holds.
  static ChainRef adopt(Corvel::AsyncValue *chain) { return ChainRef(chain); }
  static ChainRef share(Corvel::AsyncValue *chain) {
    if (chain)
      chain->addRef();
    return ChainRef(chain);
  }
  /// A chain that completes once its publish() runs, on the executor of
  /// CPU device \p cpuDeviceIndex.
  static ChainRef makePending(uint8_t cpuDeviceIndex) {
    return ChainRef(Corvel::allocateConcreteValue(sizeof(Corvel::AsyncValue), cpuDeviceIndex,
                                                  Corvel::getChainTypeIndex(), Corvel::StateUnconstructed));
  }
  static ChainRef makeAvailable(uint8_t cpuDeviceIndex) {
    return ChainRef(Corvel::allocateConcreteValue(sizeof(Corvel::AsyncValue), cpuDeviceIndex,
                                                  Corvel::getChainTypeIndex(), Corvel::StateAvailable));
  }

  ChainRef(ChainRef &&other) noexcept : chain(std::exchange(other.chain, nullptr)) {}
  ChainRef &operator=(ChainRef &&other) noexcept {
    if (this != &other) {
      reset();
      chain = std::exchange(other.chain, nullptr);
    }
    return *this;
  }
  ChainRef(const ChainRef &) = delete;
  ChainRef &operator=(const ChainRef &) = delete;
  ~ChainRef() { reset(); }

  void reset() {
    if (Corvel::AsyncValue *old = std::exchange(chain, nullptr))
      old->release();
  }
  ChainRef copy() const { return share(chain); }
  [[nodiscard]] Corvel::AsyncValue *release() { return std::exchange(chain, nullptr); }
  Corvel::AsyncValue *get() const { return chain; }
  Corvel::AsyncValue *operator->() const { return chain; }
  explicit operator bool() const { return chain != nullptr; }

  /// A null chain stands for "nothing queued".
  bool isReady() const { return !chain || chain->isReady(); }

  /// Whether waiting for the chain would mean waiting for the calling task
  /// itself: the chain is pending and this thread is a worker of the chain's
  /// CPU device. Those workers run only the work of the one context that
  /// owns the device, and a pending point of that work lies behind whatever
  /// task is running now.
  bool waitsForCaller() const {
    if (isReady())
      return false;
    Corvel::CPUExecutor *executor = Corvel::getExecutorForIndex(chain->cpuDeviceIndex);
    return executor && executor->isWorkerThread();
  }

  /// Blocks until the chain has completed (the caller has ruled out
  /// waitsForCaller). It spins briefly, then sleeps until a waiter on the
  /// chain wakes it, so only the chain's completion (not every task an
  /// executor runs) wakes the thread.
  void wait() const {
    if (isReady())
      return;
    // Short work completes within a few microseconds: catching it spinning
    // saves the sleep and wake-up.
    auto spinUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < spinUntil)
      for (int i = 0; i < 64; ++i) {
        if (isReady())
          return;
        cpuRelax();
      }
    struct Signal {
      std::mutex mutex;
      std::condition_variable completed;
      bool done = false;
    };
    auto signal = std::make_shared<Signal>();
    chain->addWaiter(Corvel::AsyncTask([signal] {
      std::lock_guard<std::mutex> lock(signal->mutex);
      signal->done = true;
      signal->completed.notify_one();
    }));
    std::unique_lock<std::mutex> lock(signal->mutex);
    signal->completed.wait(lock, [&] { return signal->done; });
  }

  /// Makes the chain available, handing its waiters to its executor, and
  /// gives this reference back (the publisher's).
  void publish() {
    Corvel::AsyncValue *value = release();
    Corvel::AsyncTask firstWaiter;
    value->beginEmplace(&firstWaiter);
    value->publishState(Corvel::StateAvailable, &firstWaiter);
  }

private:
  explicit ChainRef(Corvel::AsyncValue *chain) : chain(chain) {}
  Corvel::AsyncValue *chain = nullptr;
};

} // namespace Q::Corvel

#endif
