//===- bench/GPUGraphBuilderBench.cpp - Built GPU graphs beside their driver calls -===//
//
// Runs against the fake GPU machine in its fast mode (launches and graph
// launches do nothing, the call log is off), so what is measured is the
// library's own cost: scripts/fake-gpus.sh build/bench/bench-gpu
// - building and instantiating a 100-node graph (copies in and out, fills,
//   empty nodes and, on CUDA, kernels; each node after the one before it)
//   with a DeviceGraphBuilder, beside the same driver calls made directly
//   through the table (goal: at most 1.3 times the floor);
// - replaying that graph beside the graph-launch call (goal: at most 1.2
//   times).
// As the other GPU benchmarks' floors do, a floor makes every driver call the
// operation needs: the current-context (HIP: current-device) query with
// which each builder operation and each replay binds its context, then the
// graph call itself.
// Both, for CUDA and HIP; the calling thread has the context's device
// current, as a host thread that builds graphs has.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceFunction.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceGraph.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceGraph.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceGraphBuilder.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceStream.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceGraph.h"
#include "test/fakes/gpu/FakeGpuMachine.h"

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace Q;
using namespace Q::Driver;
namespace Fake = Q::Testing::FakeGpu;

constexpr int Nodes = 100;
constexpr uint64_t Bytes = 256;

const char *const Ptx = R"(.version 8.0
.target sm_90a
.address_size 64

.visible .entry graph_node_kernel(.param .u64 graph_node_data, .param .u32 graph_node_words)
{
  ret;
}
)";

/// What both sides of a build use: the context, two device buffers, host
/// memory, and on CUDA a kernel.
struct Fixture {
  DeviceContext *context = nullptr;
  RCRef<DeviceBuffer> a, b;
  std::vector<uint8_t> host = std::vector<uint8_t>(Bytes);
  RCRef<DeviceFunction> kernel;
  uint64_t pointer = 0;
  uint32_t count = Bytes / 4;
  void *args[2] = {&pointer, &count};
};

/// The fixture of \p api, made once; null (the benchmark skipped) when the
/// fake machine is missing.
Fixture *fixtureOrSkip(benchmark::State &state, const char *api) {
  Fake::setCallLogEnabled(false);
  Fake::setFastMode(true);
  static auto &fixtures = *new std::map<std::string, Fixture>; // never destroyed: exit handlers release the devices
  Fixture &fixture = fixtures[api];
  if (!fixture.context) {
    Result<RCRef<DeviceContext>> context = DeviceContext::getOrCreate(api, 0);
    if (!context) {
      state.SkipWithError(context.errorText());
      return nullptr;
    }
    fixture.context = context->get(); // the process's cache keeps it
    Result<RCRef<DeviceBuffer>> a = fixture.context->enqueueCreateBuffer(Bytes);
    Result<RCRef<DeviceBuffer>> b = fixture.context->enqueueCreateBuffer(Bytes);
    if (!a || !b) {
      state.SkipWithError("no device buffers");
      fixture.context = nullptr;
      return nullptr;
    }
    fixture.a = a.takeValue();
    fixture.b = b.takeValue();
    fixture.pointer = fixture.a->ptr();
    if (std::string(api) == "cuda") {
      Result<RCRef<DeviceFunction>> kernel =
          fixture.context->loadFunction("graph-bench", "graph_node_kernel", Ptx, -1, "", 3);
      if (!kernel) {
        state.SkipWithError(kernel.errorText());
        fixture.context = nullptr;
        return nullptr;
      }
      fixture.kernel = kernel.takeValue();
    }
  }
  // The thread has the context's device current, as a host thread that
  // builds graphs has: neither side switches contexts.
  if (auto *cuda = dynamic_cast<CUDADeviceContext *>(fixture.context))
    cuda->driverApi().cuCtxSetCurrent(cuda->nativeContext());
  else if (auto *hip = dynamic_cast<HIPDeviceContext *>(fixture.context))
    hip->runtimeApi().hipSetDevice(hip->ordinal());
  return &fixture;
}

/// Node i of the graph, after node i - 1: a kernel (when there is one), a
/// copy in, a fill, a copy out and an empty node in turn.
enum class NodeKind { Kernel, CopyIn, Fill, CopyOut, Empty };
NodeKind kindOf(int i, const Fixture &fixture) {
  NodeKind kind = static_cast<NodeKind>(i % 5);
  return kind == NodeKind::Kernel && !fixture.kernel ? NodeKind::Empty : kind;
}

Result<RCRef<DeviceGraph>> buildWithBuilder(Fixture &fixture) {
  Result<RCRef<DeviceGraphBuilder>> made = fixture.context->createGraphBuilder();
  if (!made)
    return made.takeError();
  DeviceGraphBuilder &builder = **made;
  KernelLaunchParams launch{};
  launch.gridX = launch.gridY = launch.gridZ = launch.blockY = launch.blockZ = 1;
  launch.blockX = 32;
  launch.args = fixture.args;
  for (int i = 0; i < Nodes; ++i) {
    DeviceGraphNode previous = static_cast<DeviceGraphNode>(i - 1);
    const DeviceGraphNode *deps = i ? &previous : nullptr;
    uint32_t depCount = i ? 1 : 0;
    Result<DeviceGraphNode> node = Result<DeviceGraphNode>::error("unreached");
    switch (kindOf(i, fixture)) {
    case NodeKind::Kernel:
      node = builder.addFunctionDirect(*fixture.kernel, launch, deps, depCount);
      break;
    case NodeKind::CopyIn:
      node = builder.addCopyHostToDevice(fixture.a->ptr(), fixture.host.data(), Bytes, deps, depCount);
      break;
    case NodeKind::Fill:
      node = builder.addSetMemory(fixture.b->ptr(), Bytes, 0x01010101, 4, deps, depCount);
      break;
    case NodeKind::CopyOut:
      node = builder.addCopyDeviceToHost(fixture.host.data(), fixture.a->ptr(), Bytes, deps, depCount);
      break;
    case NodeKind::Empty:
      node = builder.addEmpty(deps, depCount);
      break;
    }
    if (!node)
      return node.takeError();
  }
  return builder.instantiate();
}

void BM_GraphBuild100(benchmark::State &state, const char *api) {
  Fixture *fixture = fixtureOrSkip(state, api);
  if (!fixture)
    return;
  for (auto _ : state) {
    Result<RCRef<DeviceGraph>> graph = buildWithBuilder(*fixture);
    if (!graph) {
      state.SkipWithError(graph.errorText());
      return;
    }
  }
}

/// The driver calls of one build made through the CUDA table: create, add
/// each node, instantiate, then destroy the graph and the executable (as
/// instantiation and the graph's release do).
void cudaBuildFloor(benchmark::State &state) {
  Fixture *fixture = fixtureOrSkip(state, "cuda");
  if (!fixture)
    return;
  auto &context = static_cast<CUDADeviceContext &>(*fixture->context);
  const CudaDriverApi &api = context.driverApi();
  CUfunction function = static_cast<CUDADeviceFunction &>(*fixture->kernel).native();
  std::vector<CUgraphNode> nodes(Nodes);
  CUcontext current = nullptr;
  for (auto _ : state) {
    CUgraph graph = nullptr;
    bool ok = api.cuCtxGetCurrent(&current) == CUDA_SUCCESS && api.cuGraphCreate(&graph, 0) == CUDA_SUCCESS;
    for (int i = 0; ok && i < Nodes; ++i) {
      ok = api.cuCtxGetCurrent(&current) == CUDA_SUCCESS;
      const CUgraphNode *deps = i ? &nodes[i - 1] : nullptr;
      size_t depCount = i ? 1 : 0;
      CUDA_MEMCPY3D copy{};
      copy.WidthInBytes = Bytes;
      copy.Height = copy.Depth = 1;
      switch (kindOf(i, *fixture)) {
      case NodeKind::Kernel: {
        const CUDA_KERNEL_NODE_PARAMS kernel{function, 1, 1, 1, 32, 1, 1, 0, fixture->args, nullptr};
        ok = api.cuGraphAddKernelNode(&nodes[i], graph, deps, depCount, &kernel) == CUDA_SUCCESS;
        break;
      }
      case NodeKind::CopyIn:
        copy.srcMemoryType = static_cast<CUmemorytype>(1);
        copy.srcHost = fixture->host.data();
        copy.dstMemoryType = static_cast<CUmemorytype>(2);
        copy.dstDevice = fixture->a->ptr();
        ok = api.cuGraphAddMemcpyNode(&nodes[i], graph, deps, depCount, &copy, context.nativeContext()) == CUDA_SUCCESS;
        break;
      case NodeKind::Fill: {
        const CUDA_MEMSET_NODE_PARAMS fill{fixture->b->ptr(), 0, 0x01010101, 4, Bytes / 4, 1};
        ok = api.cuGraphAddMemsetNode(&nodes[i], graph, deps, depCount, &fill, context.nativeContext()) == CUDA_SUCCESS;
        break;
      }
      case NodeKind::CopyOut:
        copy.srcMemoryType = static_cast<CUmemorytype>(2);
        copy.srcDevice = fixture->a->ptr();
        copy.dstMemoryType = static_cast<CUmemorytype>(1);
        copy.dstHost = fixture->host.data();
        ok = api.cuGraphAddMemcpyNode(&nodes[i], graph, deps, depCount, &copy, context.nativeContext()) == CUDA_SUCCESS;
        break;
      case NodeKind::Empty:
        ok = api.cuGraphAddEmptyNode(&nodes[i], graph, deps, depCount) == CUDA_SUCCESS;
        break;
      }
    }
    CUDA_GRAPH_INSTANTIATE_PARAMS params{1, nullptr, nullptr, 0};
    CUgraphExec exec = nullptr;
    ok = ok && api.cuCtxGetCurrent(&current) == CUDA_SUCCESS &&
         api.cuGraphInstantiateWithParams(&exec, graph, &params) == CUDA_SUCCESS;
    ok = ok && api.cuGraphDestroy(graph) == CUDA_SUCCESS && api.cuGraphExecDestroy(exec) == CUDA_SUCCESS;
    if (!ok) {
      state.SkipWithError("a driver call failed");
      return;
    }
  }
}

/// The same through the HIP table.
void hipBuildFloor(benchmark::State &state) {
  Fixture *fixture = fixtureOrSkip(state, "hip");
  if (!fixture)
    return;
  auto &context = static_cast<HIPDeviceContext &>(*fixture->context);
  const HipRuntimeApi &api = context.runtimeApi();
  std::vector<hipGraphNode_t> nodes(Nodes);
  auto *a = reinterpret_cast<void *>(static_cast<uintptr_t>(fixture->a->ptr()));
  int device = -1;
  for (auto _ : state) {
    hipGraph_t graph = nullptr;
    bool ok = api.hipGetDevice(&device) == hipSuccess && api.hipGraphCreate(&graph, 0) == hipSuccess;
    for (int i = 0; ok && i < Nodes; ++i) {
      ok = api.hipGetDevice(&device) == hipSuccess;
      const hipGraphNode_t *deps = i ? &nodes[i - 1] : nullptr;
      size_t depCount = i ? 1 : 0;
      switch (kindOf(i, *fixture)) {
      case NodeKind::Kernel: // no HIP kernel here: an empty node stands in
      case NodeKind::Empty:
        ok = api.hipGraphAddEmptyNode(&nodes[i], graph, deps, depCount) == hipSuccess;
        break;
      case NodeKind::CopyIn:
        ok = api.hipGraphAddMemcpyNode1D(&nodes[i], graph, deps, depCount, a, fixture->host.data(), Bytes,
                                         static_cast<hipMemcpyKind>(1)) == hipSuccess;
        break;
      case NodeKind::Fill: {
        const hipMemsetParams fill{
            reinterpret_cast<void *>(static_cast<uintptr_t>(fixture->b->ptr())), 4, 1, 0, 0x01010101, Bytes / 4};
        ok = api.hipGraphAddMemsetNode(&nodes[i], graph, deps, depCount, &fill) == hipSuccess;
        break;
      }
      case NodeKind::CopyOut:
        ok = api.hipGraphAddMemcpyNode1D(&nodes[i], graph, deps, depCount, fixture->host.data(), a, Bytes,
                                         static_cast<hipMemcpyKind>(2)) == hipSuccess;
        break;
      }
    }
    hipGraphExec_t exec = nullptr;
    ok = ok && api.hipGetDevice(&device) == hipSuccess &&
         api.hipGraphInstantiateWithFlags(&exec, graph, 1) == hipSuccess;
    ok = ok && api.hipGraphDestroy(graph) == hipSuccess && api.hipGraphExecDestroy(exec) == hipSuccess;
    if (!ok) {
      state.SkipWithError("a runtime call failed");
      return;
    }
  }
}

/// The built graph of \p api, made once.
DeviceGraph *graphOrSkip(benchmark::State &state, const char *api, Fixture *&fixture) {
  fixture = fixtureOrSkip(state, api);
  if (!fixture)
    return nullptr;
  static auto &graphs = *new std::map<std::string, RCRef<DeviceGraph>>;
  RCRef<DeviceGraph> &graph = graphs[api];
  if (!graph) {
    Result<RCRef<DeviceGraph>> built = buildWithBuilder(*fixture);
    if (!built) {
      state.SkipWithError(built.errorText());
      return nullptr;
    }
    graph = built.takeValue();
  }
  return graph.get();
}

void BM_BuiltGraphReplay(benchmark::State &state, const char *api) {
  Fixture *fixture = nullptr;
  DeviceGraph *graph = graphOrSkip(state, api, fixture);
  if (!graph)
    return;
  for (auto _ : state)
    benchmark::DoNotOptimize(graph->replay().ok());
}

void cudaReplayFloor(benchmark::State &state) {
  Fixture *fixture = nullptr;
  auto *graph = static_cast<CUDADeviceGraph *>(graphOrSkip(state, "cuda", fixture));
  if (!graph)
    return;
  auto &context = static_cast<CUDADeviceContext &>(*fixture->context);
  const CudaDriverApi &api = context.driverApi();
  CUcontext current = nullptr;
  for (auto _ : state) {
    benchmark::DoNotOptimize(api.cuCtxGetCurrent(&current));
    benchmark::DoNotOptimize(api.cuGraphLaunch(graph->nativeExec(), context.nativeStream()));
  }
}

void hipReplayFloor(benchmark::State &state) {
  Fixture *fixture = nullptr;
  auto *graph = static_cast<HIPDeviceGraph *>(graphOrSkip(state, "hip", fixture));
  if (!graph)
    return;
  auto &context = static_cast<HIPDeviceContext &>(*fixture->context);
  const HipRuntimeApi &api = context.runtimeApi();
  int device = -1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(api.hipGetDevice(&device));
    benchmark::DoNotOptimize(api.hipGraphLaunch(graph->exec(), context.nativeStream()));
  }
}

void BM_GraphBuild100Floor(benchmark::State &state, const char *api) {
  std::string(api) == "cuda" ? cudaBuildFloor(state) : hipBuildFloor(state);
}

void BM_BuiltGraphReplayFloor(benchmark::State &state, const char *api) {
  std::string(api) == "cuda" ? cudaReplayFloor(state) : hipReplayFloor(state);
}

BENCHMARK_CAPTURE(BM_GraphBuild100, cuda, "cuda");
BENCHMARK_CAPTURE(BM_GraphBuild100Floor, cuda, "cuda");
BENCHMARK_CAPTURE(BM_BuiltGraphReplay, cuda, "cuda");
BENCHMARK_CAPTURE(BM_BuiltGraphReplayFloor, cuda, "cuda");
BENCHMARK_CAPTURE(BM_GraphBuild100, hip, "hip");
BENCHMARK_CAPTURE(BM_GraphBuild100Floor, hip, "hip");
BENCHMARK_CAPTURE(BM_BuiltGraphReplay, hip, "hip");
BENCHMARK_CAPTURE(BM_BuiltGraphReplayFloor, hip, "hip");

} // namespace

BENCHMARK_MAIN();
