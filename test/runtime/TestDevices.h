//===- test/runtime/TestDevices.h - CPU devices for tests -------*- C++ -*-===//
#ifndef XELRT_TEST_RUNTIME_TESTDEVICES_H
#define XELRT_TEST_RUNTIME_TESTDEVICES_H

#include "platform/corvel/CorvelRuntime.h"
#include "runtime/AsyncValue.h"
#include "runtime/Result.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace Q::TestSupport {

/// A dedicated CPU device with \p workers threads, released at scope end.
class ScopedDevice {
public:
  explicit ScopedDevice(unsigned workers, int64_t busyWaitMicros = 0) {
    Corvel::CPUDeviceOptions options;
    options.numWorkers = workers;
    options.busyWaitMicros = busyWaitMicros;
    options.threadNamePrefix = "test";
    device = Corvel::getOrCreateCPUDevice(Corvel::CPUDeviceSource::Dedicated, options, true);
  }
  ~ScopedDevice() {
    if (device)
      device->release();
  }
  Corvel::CPUDevice *get() const { return device; }
  Corvel::CPUDevice *operator->() const { return device; }
  uint8_t index() const { return device->index; }
  Corvel::CPUDevice *take() { return std::exchange(device, nullptr); }

private:
  Corvel::CPUDevice *device;
};

/// Spins until \p done is true (bounded: a lost task fails the test rather
/// than hanging it).
template <typename Predicate> bool eventually(Predicate done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::yield();
  }
  return true;
}

inline Detail::TypeIndexCache &longType() {
  static Detail::TypeIndexCache cache("long", nullptr);
  return cache;
}

/// A concrete value with nothing stored yet, as a producer makes it.
inline Corvel::AsyncValue *makePendingLong(uint8_t deviceIndex) {
  return Corvel::allocateConcreteValue(56, deviceIndex, longType().get(), Corvel::StateUnconstructed);
}

/// Stores \p value into a pending value the way every producer does: take a
/// reference for the store, claim the payload, publish.
inline void storeLong(Corvel::AsyncValue *pending, int64_t value) {
  pending->addRef();
  Corvel::AsyncTask first;
  pending->beginEmplace(&first);
  *pending->payloadAs<int64_t>() = value;
  pending->publishState(Corvel::StateAvailable, &first);
}

} // namespace Q::TestSupport

#endif
