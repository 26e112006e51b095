//===- TAVRIK/lib/Driver/DeviceContext/DeviceGraph.cpp - Device graphs -----===//
#include "TAVRIK/lib/Driver/DeviceContext/DeviceGraph.h"

#include "TAVRIK/lib/Driver/DeviceContext/DeviceStream.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/DeviceGraphMemoryPool.h"

namespace Q::Driver {

DeviceGraph::DeviceGraph(RCRef<DeviceContext> context, RCRef<DeviceStream> stream)
    : owner(std::move(context)), capturedStream(std::move(stream)) {}

DeviceGraph::~DeviceGraph() {
  // The pool first: blocks its buffers still hold pass to the root lists.
  releaseGraphMemoryPool(std::exchange(memoryPool, nullptr));
  while (!keptBuffers.empty())
    keptBuffers.pop_back();
  recordedOps.clear();
  capturedStream.reset();
  owner.reset();
}

} // namespace Q::Driver
