//===- TAVRIK/lib/Driver/DeviceContext/DeviceGraph.cpp - Device graphs -----===//
#include "TAVRIK/lib/Driver/DeviceContext/DeviceGraph.h"

namespace Q::Driver {

DeviceGraph::~DeviceGraph() {
  while (!keptBuffers.empty())
    keptBuffers.pop_back();
  owner.reset();
}

} // namespace Q::Driver
