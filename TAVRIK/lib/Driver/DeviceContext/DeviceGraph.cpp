//===- TAVRIK/lib/Driver/DeviceContext/DeviceGraph.cpp - Device graphs -----===//
#include "TAVRIK/lib/Driver/DeviceContext/DeviceGraph.h"

#include "TAVRIK/lib/Driver/DeviceContext/DeviceStream.h"

namespace Q::Driver {

DeviceGraph::DeviceGraph(RCRef<DeviceContext> context, RCRef<DeviceStream> stream)
    : owner(std::move(context)), capturedStream(std::move(stream)) {}

DeviceGraph::~DeviceGraph() {
  // The memory pool is released here by the graph-memory code, before the
  // buffers that may live in it.
  while (!keptBuffers.empty())
    keptBuffers.pop_back();
  recordedOps.clear();
  capturedStream.reset();
  owner.reset();
}

} // namespace Q::Driver
