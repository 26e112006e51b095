//===- TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceGraphBuilder.cpp - CUDA graph builder -===//
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceGraphBuilder.h"

#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceFunction.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceGraph.h"

namespace Q::Driver {

template class GPUGraphBuilder<CUDAGraphCalls>;

namespace {

/// \p context as a CUDA context, or null for another API's.
CUDADeviceContext *cudaContextOf(DeviceContext &context) {
  if (context.device().api() != "cuda")
    return nullptr;
  return dynamic_cast<CUDADeviceContext *>(&context);
}

constexpr CUmemorytype HostMemory = static_cast<CUmemorytype>(1);
constexpr CUmemorytype DeviceMemory = static_cast<CUmemorytype>(2);

} // namespace

Result<RCRef<DeviceGraphBuilder>> CUDADeviceGraphBuilder::create(DeviceContext &context) {
  CUDADeviceContext *cuda = cudaContextOf(context);
  if (!cuda)
    return XELRT_DRIVER_ERROR(CUDAGraphCalls::Source, "create",
                              "expected a context of a CUDA device, got one of a \"" + context.device().api() +
                                  "\" device");
  return make<CUDADeviceGraphBuilder>(context, CUDAGraphCalls{&cuda->driverApi(), cuda->nativeContext()});
}

CUresult CUDAGraphCalls::createGraph(CUgraph *graph) const { return api->cuGraphCreate(graph, 0); }

CUresult CUDAGraphCalls::destroyGraph(CUgraph graph) const { return api->cuGraphDestroy(graph); }

Result<CUfunction> CUDAGraphCalls::kernelOf(DeviceFunction &function, const char *operation) const {
  auto *cuda = cudaContextOf(function.context()) ? dynamic_cast<CUDADeviceFunction *>(&function) : nullptr;
  if (!cuda)
    return XELRT_DRIVER_ERROR(Source, operation,
                              "the function is not a CUDA function (its context is one of a \"" +
                                  function.context().device().api() + "\" device)");
  if (cuda->cudaContext().nativeContext() != context)
    return XELRT_DRIVER_ERROR(Source, operation, "the function was loaded on another CUDA context than the builder's");
  return cuda->native();
}

bool CUDAGraphCalls::ownsBuffer(DeviceBuffer &buffer) const {
  CUDADeviceContext *owner = cudaContextOf(buffer.context());
  return owner && owner->nativeContext() == context;
}

CUresult CUDAGraphCalls::addKernelNode(CUgraphNode *node, CUgraph graph, const CUgraphNode *deps, size_t count,
                                       CUfunction function, const KernelLaunchParams &params) const {
  CUDA_KERNEL_NODE_PARAMS kernel{};
  kernel.func = function;
  kernel.gridDimX = params.gridX;
  kernel.gridDimY = params.gridY;
  kernel.gridDimZ = params.gridZ;
  kernel.blockDimX = params.blockX;
  kernel.blockDimY = params.blockY;
  kernel.blockDimZ = params.blockZ;
  kernel.sharedMemBytes = params.sharedMemBytes;
  kernel.kernelParams = params.args;
  return api->cuGraphAddKernelNode(node, graph, deps, count, &kernel);
}

CUresult CUDAGraphCalls::addCopyNode(CUgraphNode *node, CUgraph graph, const CUgraphNode *deps, size_t count,
                                     uint64_t dst, uint64_t src, uint64_t byteCount, GraphCopyKind kind) const {
  CUDA_MEMCPY3D copy{};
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
  copy.WidthInBytes = byteCount;
  copy.Height = 1;
  copy.Depth = 1;
  return api->cuGraphAddMemcpyNode(node, graph, deps, count, &copy, context);
}

CUresult CUDAGraphCalls::addFillNode(CUgraphNode *node, CUgraph graph, const CUgraphNode *deps, size_t count,
                                     uint64_t dst, const GraphFill &fill) const {
  CUDA_MEMSET_NODE_PARAMS memset{};
  memset.dst = dst;
  memset.value = fill.value;
  memset.elementSize = fill.elementSize;
  memset.width = fill.width;
  memset.height = 1;
  return api->cuGraphAddMemsetNode(node, graph, deps, count, &memset, context);
}

CUresult CUDAGraphCalls::addEmptyNode(CUgraphNode *node, CUgraph graph, const CUgraphNode *deps, size_t count) const {
  return api->cuGraphAddEmptyNode(node, graph, deps, count);
}

RCRef<DeviceGraph> CUDAGraphCalls::makeGraph(RCRef<DeviceContext> owner, RCRef<DeviceStream> stream,
                                             CUgraph graph) const {
  return RCRef<DeviceGraph>::adopt(new CUDADeviceGraph(std::move(owner), std::move(stream), graph));
}

} // namespace Q::Driver
