//===- test/fakes/gpu/FakeCudaGraphNodes.cpp - Simulated CUDA graphs built node by node -===//
//
// A graph made by cuGraphCreate takes kernel, copy, fill and empty nodes,
// each after nodes of the same graph. A node is checked as the stream
// operation it stands for is (a live function and launch shape, copies and
// fills inside live allocations) and becomes the same piece of work a
// capture records, so instantiation, replay, dumps and handle counts are the
// captured graphs' own. An instantiation runs the nodes in an order their
// dependencies allow (see dependencyOrder).
//
//===----------------------------------------------------------------------===//
#include "test/fakes/gpu/FakeCudaState.h"

#include <algorithm>
#include <cstring>

namespace Fake = Q::Testing::FakeGpu;
using namespace Q::Testing::FakeGpu::Cuda;

namespace {

constexpr CUmemorytype HostMemory = static_cast<CUmemorytype>(1);
constexpr CUmemorytype DeviceMemory = static_cast<CUmemorytype>(2);

/// Appends \p work to \p graph after \p dependencies, nodes of the same
/// graph.
CUresult addNode(CUgraphNode *node, CUgraph graph, const CUgraphNode *dependencies, size_t count,
                 Fake::StreamWork work) {
  if (!node || (count && !dependencies))
    return CUDA_ERROR_INVALID_VALUE;
  auto made = std::make_unique<CUgraphNode_st>();
  made->graph = graph;
  std::lock_guard<std::mutex> lock(driverMutex());
  if (!liveGraphs().count(graph))
    return CUDA_ERROR_INVALID_VALUE;
  std::vector<size_t> after;
  for (size_t i = 0; i < count; ++i) {
    auto place =
        std::find_if(graph->nodes.begin(), graph->nodes.end(),
                     [&](const std::unique_ptr<CUgraphNode_st> &held) { return held.get() == dependencies[i]; });
    if (place == graph->nodes.end())
      return CUDA_ERROR_INVALID_VALUE; // not a node, or another graph's
    after.push_back(static_cast<size_t>(place - graph->nodes.begin()));
  }
  // A captured graph's work has no nodes to depend on.
  if (!graph->builtByNodes())
    return CUDA_ERROR_INVALID_VALUE;
  *node = made.get();
  graph->work.push_back(std::move(work));
  graph->dependencies.push_back(std::move(after));
  graph->nodes.push_back(std::move(made));
  return CUDA_SUCCESS;
}

/// The start of an entry adding a node that names its context.
#define FAKE_ENTER_NODE_IN(context)                                                                                    \
  XELRT_FAKE_ENTER(CUresult);                                                                                          \
  FAKE_REQUIRE_INIT();                                                                                                 \
  if (deviceOfContext(context) < 0)                                                                                    \
  return CUDA_ERROR_INVALID_CONTEXT

/// The device memory at \p address is a live range of \p size bytes.
bool deviceRange(CUdeviceptr address, size_t size) { return size == 0 || isLiveRange(address, size); }

} // namespace

FAKE_EXPORT CUresult cuGraphCreate(CUgraph *graph, unsigned flags) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_INIT();
  if (!graph || flags)
    return CUDA_ERROR_INVALID_VALUE;
  auto made = std::make_unique<CUgraph_st>();
  {
    std::lock_guard<std::mutex> lock(driverMutex());
    liveGraphs().insert(made.get());
  }
  Fake::handleCreated("cuda-graph");
  *graph = made.release();
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuGraphAddEmptyNode(CUgraphNode *node, CUgraph graph, const CUgraphNode *dependencies,
                                         size_t count) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_INIT();
  return addNode(node, graph, dependencies, count, Fake::StreamWork{"empty", [] {}});
}

FAKE_EXPORT CUresult cuGraphAddKernelNode(CUgraphNode *node, CUgraph graph, const CUgraphNode *dependencies,
                                          size_t count, const CUDA_KERNEL_NODE_PARAMS *parameters) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  if (!parameters || parameters->extra) // arguments come as an array of pointers here
    return CUDA_ERROR_INVALID_VALUE;
  const unsigned grid[3] = {parameters->gridDimX, parameters->gridDimY, parameters->gridDimZ};
  const unsigned block[3] = {parameters->blockDimX, parameters->blockDimY, parameters->blockDimZ};
  Fake::StreamWork work;
  if (CUresult status =
          makeLaunchWork(parameters->func, grid, block, parameters->sharedMemBytes, parameters->kernelParams, work);
      status != CUDA_SUCCESS)
    return status;
  return addNode(node, graph, dependencies, count, std::move(work));
}

FAKE_EXPORT CUresult cuGraphAddMemcpyNode(CUgraphNode *node, CUgraph graph, const CUgraphNode *dependencies,
                                          size_t count, const CUDA_MEMCPY3D *copy, CUcontext context) {
  FAKE_ENTER_NODE_IN(context);
  // One row of plain memory: what the library's copies are.
  if (!copy || copy->Height != 1 || copy->Depth != 1 || copy->srcArray || copy->dstArray || copy->srcXInBytes ||
      copy->srcY || copy->srcZ || copy->dstXInBytes || copy->dstY || copy->dstZ)
    return CUDA_ERROR_INVALID_VALUE;
  size_t size = copy->WidthInBytes;
  bool fromHost = copy->srcMemoryType == HostMemory, toHost = copy->dstMemoryType == HostMemory;
  if ((!fromHost && copy->srcMemoryType != DeviceMemory) || (!toHost && copy->dstMemoryType != DeviceMemory) ||
      (fromHost && toHost))
    return CUDA_ERROR_INVALID_VALUE;
  const void *source = fromHost ? copy->srcHost : reinterpret_cast<const void *>(copy->srcDevice);
  void *destination = toHost ? copy->dstHost : reinterpret_cast<void *>(copy->dstDevice);
  if (size && ((fromHost && !source) || (toHost && !destination)))
    return CUDA_ERROR_INVALID_VALUE;
  if ((!fromHost && !deviceRange(copy->srcDevice, size)) || (!toHost && !deviceRange(copy->dstDevice, size)))
    return CUDA_ERROR_INVALID_VALUE;
  const char *label = fromHost ? "memcpy HtoD" : toHost ? "memcpy DtoH" : "memcpy DtoD";
  return addNode(node, graph, dependencies, count, Fake::StreamWork{label, [destination, source, size] {
                                                                      if (size)
                                                                        std::memmove(destination, source, size);
                                                                    }});
}

FAKE_EXPORT CUresult cuGraphAddMemsetNode(CUgraphNode *node, CUgraph graph, const CUgraphNode *dependencies,
                                          size_t count, const CUDA_MEMSET_NODE_PARAMS *fill, CUcontext context) {
  FAKE_ENTER_NODE_IN(context);
  if (!fill || fill->height != 1 || (fill->elementSize != 1 && fill->elementSize != 2 && fill->elementSize != 4))
    return CUDA_ERROR_INVALID_VALUE;
  CUdeviceptr destination = fill->dst;
  unsigned elementSize = fill->elementSize, value = fill->value;
  size_t width = fill->width;
  if (destination % elementSize || !width || !deviceRange(destination, width * elementSize))
    return CUDA_ERROR_INVALID_VALUE;
  return addNode(node, graph, dependencies, count,
                 Fake::StreamWork{"memset", [destination, elementSize, value, width] {
                                    auto *out = reinterpret_cast<unsigned char *>(destination);
                                    for (size_t i = 0; i < width; ++i)
                                      std::memcpy(out + i * elementSize, &value, elementSize);
                                  }});
}
