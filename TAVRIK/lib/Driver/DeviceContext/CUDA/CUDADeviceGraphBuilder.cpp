//===- TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceGraphBuilder.cpp - CUDA graph builder -===//
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceGraphBuilder.h"

#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceFunction.h"

namespace Q::Driver {

namespace {

/// \p context as a CUDA context, or null for another API's.
CUDADeviceContext *cudaContextOf(DeviceContext &context) {
  // The API name is tested first, so a context of another back end gives null without the cast
  // being tried. The cast can still give null, so callers must test the result in both cases.
  if (context.device().api() != "cuda")
    return nullptr;
  return dynamic_cast<CUDADeviceContext *>(&context);
}

// CUmemorytype is declared without enumerators, so the two values that copy nodes need are cast
// here.
constexpr CUmemorytype HostMemory = static_cast<CUmemorytype>(1);
constexpr CUmemorytype DeviceMemory = static_cast<CUmemorytype>(2);

} // namespace

template <> const char *const CUDAGraphCalls::Source = "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceGraphBuilder";
template <> const char *const CUDAGraphCalls::CallFailed = "CUDA graph builder call failed with error code ";
template <>
const char *const CUDAGraphCalls::ForeignBuffer =
    "device-to-device graph copy requires src and dst buffers to share the builder's CUDA context";

// The context's native handle becomes the state that kernelOf and ownsBuffer compare against and
// that copy and fill nodes are given. Both members are plain pointers, so they do not keep the
// context alive themselves.
template <> Result<CUDAGraphCalls> CUDAGraphCalls::forContext(DeviceContext &context) {
  CUDADeviceContext *cuda = cudaContextOf(context);
  if (!cuda)
    return XELRT_DRIVER_ERROR(Source, "create",
                              "expected a context of a CUDA device, got one of a \"" + context.device().api() +
                                  "\" device");
  return CUDAGraphCalls{&cuda->driverApi(), cuda->nativeContext()};
}

template <> CUresult CUDAGraphCalls::createGraph(CUgraph *graph) const { return api->cuGraphCreate(graph, 0); }

template <> CUresult CUDAGraphCalls::destroyGraph(CUgraph graph) const { return api->cuGraphDestroy(graph); }

template <> Result<CUfunction> CUDAGraphCalls::kernelOf(DeviceFunction &function, const char *operation) const {
  // The downcast is tried only when the function's context is a CUDA one. A failure of either test
  // leaves null and ends in the same error.
  auto *cuda = cudaContextOf(function.context()) ? dynamic_cast<CUDADeviceFunction *>(&function) : nullptr;
  if (!cuda)
    return XELRT_DRIVER_ERROR(Source, operation,
                              "the function is not a CUDA function (its context is one of a \"" +
                                  function.context().device().api() + "\" device)");
  // CUDA_KERNEL_NODE_PARAMS has no field for a context, so a function loaded elsewhere has to be
  // refused here, before a node is made from it.
  if (cuda->cudaContext().nativeContext() != state)
    return XELRT_DRIVER_ERROR(Source, operation, "the function was loaded on another CUDA context than the builder's");
  return cuda->native();
}

// Native handles are compared, not context objects, so two objects over one CUcontext count as the
// same owner. A buffer of another API gives false rather than an error.
template <> bool CUDAGraphCalls::ownsBuffer(DeviceBuffer &buffer, DeviceContext &) const {
  CUDADeviceContext *owner = cudaContextOf(buffer.context());
  return owner && owner->nativeContext() == state;
}

template <>
CUresult CUDAGraphCalls::addKernelNode(CUgraphNode *node, CUgraph graph, const CUgraphNode *deps, size_t count,
                                       CUfunction function, const KernelLaunchParams &params) const {
  // The values are positional and must follow the field order of CUDA_KERNEL_NODE_PARAMS. The last
  // one, extra, is null because the arguments go through kernelParams, and the driver takes one or
  // the other.
  const CUDA_KERNEL_NODE_PARAMS kernel{function,      params.gridX,  params.gridY,          params.gridZ, params.blockX,
                                       params.blockY, params.blockZ, params.sharedMemBytes, params.args,  nullptr};
  return api->cuGraphAddKernelNode(node, graph, deps, count, &kernel);
}

template <>
CUresult CUDAGraphCalls::addCopyNode(CUgraphNode *node, CUgraph graph, const CUgraphNode *deps, size_t count,
                                     uint64_t dst, uint64_t src, uint64_t byteCount, GraphCopyKind kind) const {
  // Zeroing leaves every offset, pitch and array field at 0, so the copy starts at the first byte
  // on both sides.
  CUDA_MEMCPY3D copy{};
  // Both addresses arrive as integers, and kind tells which one is a host pointer. The two tests
  // are independent: HostToDevice sets srcHost and dstDevice, DeviceToHost sets srcDevice and
  // dstHost, and a device-to-device copy takes both else branches.
  if (kind == GraphCopyKind::HostToDevice) {
    copy.srcMemoryType = HostMemory;
    copy.srcHost = reinterpret_cast<const void *>(static_cast<uintptr_t>(src));
  } else {
    copy.srcMemoryType = DeviceMemory;
    copy.srcDevice = src;
  }
  if (kind == GraphCopyKind::DeviceToHost) {
    copy.dstMemoryType = HostMemory;
    copy.dstHost = reinterpret_cast<void *>(static_cast<uintptr_t>(dst));
  } else {
    copy.dstMemoryType = DeviceMemory;
    copy.dstDevice = dst;
  }
  // A linear copy is a box one row high and one slice deep: 4096 bytes become 4096 x 1 x 1.
  // Leaving Height or Depth at 0 would make the box empty.
  copy.WidthInBytes = byteCount;
  copy.Height = 1;
  copy.Depth = 1;
  return api->cuGraphAddMemcpyNode(node, graph, deps, count, &copy, state);
}

template <>
CUresult CUDAGraphCalls::addFillNode(CUgraphNode *node, CUgraph graph, const CUgraphNode *deps, size_t count,
                                     uint64_t dst, const GraphFill &fill) const {
  // One row: pitch 0, height 1.
  const CUDA_MEMSET_NODE_PARAMS memset{dst, 0, fill.value, fill.elementSize, fill.width, 1};
  // The width counts elements, not bytes: elementSize 4 with width 256 fills 1024 bytes.
  return api->cuGraphAddMemsetNode(node, graph, deps, count, &memset, state);
}

template <>
CUresult CUDAGraphCalls::addEmptyNode(CUgraphNode *node, CUgraph graph, const CUgraphNode *deps, size_t count) const {
  return api->cuGraphAddEmptyNode(node, graph, deps, count);
}

// This must stay below the specializations above, which have to be declared before anything
// instantiates them. The header's extern template declaration leaves the builder's code to this
// one place.
template class XELRT_API GPUGraphBuilder<CUDAGraphCalls>;

} // namespace Q::Driver
