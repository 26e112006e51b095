//===- TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceGraphBuilder.cpp - HIP graph builder -===//
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceGraphBuilder.h"

#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceFunction.h"

namespace Q::Driver {

using HIPGraphCalls = HIPDeviceGraphBuilder::Calls;

// Supplies the HIP half of the generic GPUGraphBuilder as specialisations of its Calls type.
// forContext builds the Calls value from a HIP context, keeping the runtime table and the device
// ordinal, and the node functions translate generic parameters into HIP structures and forward
// them. Those functions return the raw HIP status, while kernelOf and forContext, which check what
// they are given, return full driver errors. The explicit instantiation closes the file because
// the specialisations have to be declared before it uses them.
template <> const char *const HIPGraphCalls::Source = "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceGraphBuilder";
template <> const char *const HIPGraphCalls::CallFailed = "HIP graph builder call failed with error code ";
template <>
const char *const HIPGraphCalls::ForeignBuffer =
    "device-to-device graph copy requires src and dst buffers to share the builder's HIP context";

template <> hipError_t HIPGraphCalls::createGraph(hipGraph_t *graph) const { return api->hipGraphCreate(graph, 0); }

template <> hipError_t HIPGraphCalls::destroyGraph(hipGraph_t graph) const { return api->hipGraphDestroy(graph); }

template <>
hipError_t HIPGraphCalls::addEmptyNode(hipGraphNode_t *node, hipGraph_t graph, const hipGraphNode_t *deps,
                                       size_t count) const {
  return api->hipGraphAddEmptyNode(node, graph, deps, count);
}

// The context is tested first, and a foreign one skips the function cast, so both mismatches end
// in the same error. The ordinal is then compared with the one forContext stored: a builder on
// device 0 accepts a function from another context of device 0 but refuses one loaded on device 1.
template <> Result<hipFunction_t> HIPGraphCalls::kernelOf(DeviceFunction &function, const char *operation) const {
  HIPDeviceContext *owner = HIPDeviceContext::cast(function.context());
  auto *hip = owner ? dynamic_cast<HIPDeviceFunction *>(&function) : nullptr;
  if (!hip)
    return XELRT_DRIVER_ERROR(Source, operation,
                              "the function is not a HIP function (its context is one of a \"" +
                                  function.context().device().api() + "\" device)");
  if (owner->ordinal() != state)
    return XELRT_DRIVER_ERROR(Source, operation, "the function was loaded on another HIP device than the builder's");
  return hip->native();
}

// Stricter than the kernel check: the buffer must belong to the very same context object. A buffer
// of another context on the same device is refused, even if the two contexts share a stream pool.
template <> bool HIPGraphCalls::ownsBuffer(DeviceBuffer &buffer, DeviceContext &builderContext) const {
  return HIPDeviceContext::cast(buffer.context()) && &buffer.context() == &builderContext;
}

template <>
hipError_t HIPGraphCalls::addKernelNode(hipGraphNode_t *node, hipGraph_t graph, const hipGraphNode_t *deps,
                                        size_t count, hipFunction_t function, const KernelLaunchParams &params) const {
  // The initialiser is positional, so its order must follow the HIP structure: the block
  // dimensions come before the function and the grid dimensions after it. A launch of 4 blocks of
  // 256 threads puts {256, 1, 1} first and {4, 1, 1} later; swapping them would still compile.
  const hipKernelNodeParams kernel{
      dim3{params.blockX, params.blockY, params.blockZ}, nullptr,     function,
      dim3{params.gridX, params.gridY, params.gridZ},    params.args, params.sharedMemBytes};
  return api->hipGraphAddKernelNode(node, graph, deps, count, &kernel);
}

template <>
hipError_t HIPGraphCalls::addCopyNode(hipGraphNode_t *node, hipGraph_t graph, const hipGraphNode_t *deps, size_t count,
                                      uint64_t dst, uint64_t src, uint64_t byteCount, GraphCopyKind kind) const {
  // The copy kind is cast by number, so the values of GraphCopyKind must stay equal to those of
  // hipMemcpyKind; no table translates between them.
  return api->hipGraphAddMemcpyNode1D(node, graph, deps, count, reinterpret_cast<void *>(static_cast<uintptr_t>(dst)),
                                      reinterpret_cast<const void *>(static_cast<uintptr_t>(src)), byteCount,
                                      static_cast<hipMemcpyKind>(kind));
}

// The width counts elements and not bytes: an element size of 4 with a width of 256 fills 1024
// bytes.
template <>
hipError_t HIPGraphCalls::addFillNode(hipGraphNode_t *node, hipGraph_t graph, const hipGraphNode_t *deps, size_t count,
                                      uint64_t dst, const GraphFill &fill) const {
  // One row: height 1, pitch 0.
  const hipMemsetParams memset{
      reinterpret_cast<void *>(static_cast<uintptr_t>(dst)), fill.elementSize, 1, 0, fill.value, fill.width};
  return api->hipGraphAddMemsetNode(node, graph, deps, count, &memset);
}

// The result holds a bare pointer to the runtime table and takes no reference on the context, so
// the table has to outlive the returned value. The ordinal stored here is what kernelOf later
// compares against.
template <> Result<HIPGraphCalls> HIPGraphCalls::forContext(DeviceContext &context) {
  HIPDeviceContext *hip = HIPDeviceContext::cast(context);
  if (!hip)
    return XELRT_DRIVER_ERROR(
        Source, "create", "expected a context of a HIP device, got one of a \"" + context.device().api() + "\" device");
  return HIPGraphCalls{&hip->runtimeApi(), hip->ordinal()};
}

// Generates the builder's members for HIP in this translation unit and exports them. A new
// specialisation belongs above this line, since one declared after its implicit use is ill-formed.
template class XELRT_API GPUGraphBuilder<HIPGraphCalls>;

} // namespace Q::Driver
