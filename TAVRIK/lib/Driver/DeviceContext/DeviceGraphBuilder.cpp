//===- TAVRIK/lib/Driver/DeviceContext/DeviceGraphBuilder.cpp - Graph builders -===//
#include "TAVRIK/lib/Driver/DeviceContext/DeviceGraphBuilder.h"

#include "TAVRIK/lib/Driver/DeviceContext/Memory/DeviceGraphMemoryPool.h"

namespace Q::Driver {

// Owns the memory pool and the kept buffers behind a graph being built, and releases them in a
// fixed order.
DeviceGraphBuilder::DeviceGraphBuilder(DeviceContext &context)
    : memoryPool(new DeviceGraphMemoryPool(RCRef<DeviceContext>::share(&context))) {}

DeviceGraphBuilder::~DeviceGraphBuilder() {
  // The pool goes before the buffers, as in DeviceGraph's destructor.
  releaseGraphMemoryPool(std::exchange(memoryPool, nullptr));
  while (!keptBuffers.empty())
    keptBuffers.pop_back();
}

} // namespace Q::Driver
