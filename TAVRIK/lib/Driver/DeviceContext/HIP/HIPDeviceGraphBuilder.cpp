//===- TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceGraphBuilder.cpp - HIP graph builder -===//
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceGraphBuilder.h"

#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceFunction.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceGraph.h"

namespace Q::Driver {

template class GPUGraphBuilder<HIPGraphCalls>;

Result<RCRef<DeviceGraphBuilder>> HIPDeviceGraphBuilder::create(DeviceContext &context) {
  HIPDeviceContext *hip = HIPDeviceContext::cast(context);
  if (!hip)
    return XELRT_DRIVER_ERROR(HIPGraphCalls::Source, "create",
                              "expected a context of a HIP device, got one of a \"" + context.device().api() +
                                  "\" device");
  return make<HIPDeviceGraphBuilder>(context, HIPGraphCalls{&hip->runtimeApi(), &context, hip->ordinal()});
}

hipError_t HIPGraphCalls::createGraph(hipGraph_t *graph) const { return api->hipGraphCreate(graph, 0); }

hipError_t HIPGraphCalls::destroyGraph(hipGraph_t graph) const { return api->hipGraphDestroy(graph); }

Result<hipFunction_t> HIPGraphCalls::kernelOf(DeviceFunction &function, const char *operation) const {
  HIPDeviceContext *owner = HIPDeviceContext::cast(function.context());
  auto *hip = owner ? dynamic_cast<HIPDeviceFunction *>(&function) : nullptr;
  if (!hip)
    return XELRT_DRIVER_ERROR(Source, operation,
                              "the function is not a HIP function (its context is one of a \"" +
                                  function.context().device().api() + "\" device)");
  if (owner->ordinal() != ordinal)
    return XELRT_DRIVER_ERROR(Source, operation, "the function was loaded on another HIP device than the builder's");
  return hip->native();
}

bool HIPGraphCalls::ownsBuffer(DeviceBuffer &buffer) const {
  return HIPDeviceContext::cast(buffer.context()) && &buffer.context() == context;
}

hipError_t HIPGraphCalls::addKernelNode(hipGraphNode_t *node, hipGraph_t graph, const hipGraphNode_t *deps,
                                        size_t count, hipFunction_t function, const KernelLaunchParams &params) const {
  hipKernelNodeParams kernel{};
  kernel.blockDim = dim3{params.blockX, params.blockY, params.blockZ};
  kernel.func = function;
  kernel.gridDim = dim3{params.gridX, params.gridY, params.gridZ};
  kernel.kernelParams = params.args;
  kernel.sharedMemBytes = params.sharedMemBytes;
  return api->hipGraphAddKernelNode(node, graph, deps, count, &kernel);
}

hipError_t HIPGraphCalls::addCopyNode(hipGraphNode_t *node, hipGraph_t graph, const hipGraphNode_t *deps, size_t count,
                                      uint64_t dst, uint64_t src, uint64_t byteCount, GraphCopyKind kind) const {
  return api->hipGraphAddMemcpyNode1D(node, graph, deps, count, reinterpret_cast<void *>(static_cast<uintptr_t>(dst)),
                                      reinterpret_cast<const void *>(static_cast<uintptr_t>(src)), byteCount,
                                      static_cast<hipMemcpyKind>(kind));
}

hipError_t HIPGraphCalls::addFillNode(hipGraphNode_t *node, hipGraph_t graph, const hipGraphNode_t *deps, size_t count,
                                      uint64_t dst, const GraphFill &fill) const {
  hipMemsetParams memset{};
  memset.dst = reinterpret_cast<void *>(static_cast<uintptr_t>(dst));
  memset.elementSize = fill.elementSize;
  memset.height = 1;
  memset.pitch = 0;
  memset.value = fill.value;
  memset.width = fill.width;
  return api->hipGraphAddMemsetNode(node, graph, deps, count, &memset);
}

hipError_t HIPGraphCalls::addEmptyNode(hipGraphNode_t *node, hipGraph_t graph, const hipGraphNode_t *deps,
                                       size_t count) const {
  return api->hipGraphAddEmptyNode(node, graph, deps, count);
}

RCRef<DeviceGraph> HIPGraphCalls::makeGraph(RCRef<DeviceContext> owner, RCRef<DeviceStream> stream,
                                            hipGraph_t graph) const {
  return RCRef<DeviceGraph>::adopt(new HIPDeviceGraph(std::move(owner), std::move(stream), graph));
}

} // namespace Q::Driver
