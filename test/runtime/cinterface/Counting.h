//===- test/runtime/cinterface/Counting.h - Driver objects that count -*- C++ -*-===//
//
// Driver objects whose destruction the tests count: a device context and a
// device graph subclass, and device buffers whose release callback counts.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TEST_CINTERFACE_COUNTING_H
#define XELRT_TEST_CINTERFACE_COUNTING_H

#include "TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceGraph.h"
#include "test/support/FakeDriver.h"

#include <atomic>

namespace Q::Testing {

class CountingContext final : public FakeContext {
public:
  explicit CountingContext(std::atomic<int> &destroyed) : destroyed(destroyed) {}
  ~CountingContext() override { destroyed.fetch_add(1); }

private:
  std::atomic<int> &destroyed;
};

class CountingGraph final : public Driver::DeviceGraph {
public:
  CountingGraph(RCRef<Driver::DeviceContext> context, std::atomic<int> &destroyed)
      : DeviceGraph(std::move(context)), destroyed(destroyed) {}
  ~CountingGraph() override { destroyed.fetch_add(1); }
  Result<void> replay() override { return Result<void>::success(); }
  Result<void> instantiate() override { return Result<void>::success(); }

private:
  std::atomic<int> &destroyed;
};

/// An owning buffer of \p context over \p address whose memory goes back
/// through a callback that counts its runs.
inline RCRef<Driver::DeviceBuffer> makeCountingBuffer(Driver::DeviceContext &context, void *address, uint64_t size,
                                                      std::atomic<int> &released) {
  RCRef<Driver::DeviceBuffer> buffer = context.createBufferOwning(address, size, Driver::Ownership::Owned);
  buffer->releaseCallback = [&released] { released.fetch_add(1); };
  return buffer;
}

} // namespace Q::Testing

#endif
