//===- TAVRIK/lib/Driver/DeviceContext/DeviceGraphBuilder.cpp - Graph builders -===//
#include "TAVRIK/lib/Driver/DeviceContext/DeviceGraphBuilder.h"

namespace Q::Driver {

DeviceGraphBuilder::DeviceGraphBuilder(DeviceContext &) {
  // The builder's memory pool over the context is made here by the
  // graph-memory code.
}

DeviceGraphBuilder::~DeviceGraphBuilder() {
  // The memory pool, when the builder still holds it, is released here by the
  // graph-memory code.
  while (!keptBuffers.empty())
    keptBuffers.pop_back();
}

} // namespace Q::Driver
