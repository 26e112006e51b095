//===- TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceGraphBuilder.h - HIP graph builder -*- C++ -*-===//
//
// Builds a HIP graph node by node on a HIP context (the shared design is
// GPUGraphBuilder); runtime calls are made directly, untraced. HIP has no
// context object: the builder keeps its device's ordinal, functions must be
// loaded on that device, and a device-to-device copy takes only buffers of
// the builder's own context object.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_HIP_HIPDEVICEGRAPHBUILDER_H
#define XELRT_TAVRIK_DRIVER_HIP_HIPDEVICEGRAPHBUILDER_H

#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPUGraphBuilder.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceGraph.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPRuntimeApi.h"

namespace Q::Driver {

/// Made by a HIP context's createGraphBuilder; defined in its source file.
using HIPDeviceGraphBuilder = GPUGraphBuilder<
    GPUGraphCalls<HipRuntimeApi, hipGraph_t, hipGraphNode_t, hipError_t, hipFunction_t, int, HIPDeviceGraph>>;
extern template class XELRT_API GPUGraphBuilder<HIPDeviceGraphBuilder::Calls>;

} // namespace Q::Driver

#endif
