//===- bench/CUDAKernelBench.cpp - CUDA launches, copies and graphs beside their floors -===//
//
// Runs against the fake GPU machine in its fast mode (launches do nothing,
// copies and fills happen at once, the call log is off), so what is measured
// is the library's own cost: scripts/fake-gpus.sh build/bench/bench-gpu
// - a direct kernel launch, on an unbound and a bound thread, beside the
//   driver calls it needs made through the same table (goal: at most 1.3
//   times the floor; the counter "allocations" per launch must be 0);
// - a 4-byte host-to-device copy and a 4-byte fill beside their driver calls
//   (goal: at most 1.3 times; no allocation);
// - graph replay beside cuGraphLaunch (goal: at most 1.2 times);
// - a loaded-function cache hit on a 64 KiB binary with no module name
//   beside the XXH3-128 digest of the binary (goal: at most 1.2 times).
// Allocations are counted by replacing the global operator new
// (AllocationCounting.cpp).
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceFunction.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceGraph.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceFunction.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceGraph.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceStream.h"
#include "bench/AllocationCounting.h"
#include "bench/GPUKernelBench.h"
#include "test/fakes/gpu/FakeGpuMachine.h"

#include <benchmark/benchmark.h>

#include <xxhash.h>

#include <string>

namespace {

using namespace Q;
using namespace Q::Driver;
using Q::Bench::AllocationCounter;
namespace Fake = Q::Testing::FakeGpu;

const char *const Ptx = R"(.version 8.0
.target sm_90a
.address_size 64

.visible .entry bench_kernel(.param .u64 out, .param .u32 count)
{
  ret;
}
)";

CUDADeviceContext *cudaOrSkip(benchmark::State &state) {
  Fake::setCallLogEnabled(false);
  Fake::setFastMode(true);
  static Result<RCRef<DeviceContext>> context = DeviceContext::getOrCreate("cuda", 0);
  if (!context) {
    state.SkipWithError(context.errorText());
    return nullptr;
  }
  return static_cast<CUDADeviceContext *>(context->get());
}

DeviceFunction *kernelOrSkip(benchmark::State &state, CUDADeviceContext &context) {
  static Result<RCRef<DeviceFunction>> function = context.loadFunction("bench", "bench_kernel", Ptx, -1, "", 3);
  if (!function) {
    state.SkipWithError(function.errorText());
    return nullptr;
  }
  return function->get();
}

struct Buffer {
  uint64_t address = 0;
};

uint64_t deviceWord(CUDADeviceContext &context) {
  static uint64_t address = [&] {
    uint64_t made = 0;
    (void)context.memAlloc(&made, 64, AllocationKind::Device);
    return made;
  }();
  return address;
}

/// The CUDA side of GPUKernelBench.h's launch and copy benchmarks.
struct CudaApi {
  using Context = CUDADeviceContext;
  static Context *contextOrSkip(benchmark::State &state) { return cudaOrSkip(state); }
  static DeviceFunction *kernelOrSkip(benchmark::State &state, Context &context) {
    return ::kernelOrSkip(state, context);
  }
  static uint64_t deviceWord(Context &context) { return ::deviceWord(context); }
  static void makeCurrent(Context &context) { context.driverApi().cuCtxSetCurrent(context.nativeContext()); }
  /// The binding's current-context query.
  static CUcontext bindingQuery(Context &context) {
    CUcontext current = nullptr;
    context.driverApi().entries.cuCtxGetCurrent(&current);
    return current;
  }
  static CUresult nativeLaunch(Context &context, DeviceFunction &function, void **args) {
    CUlaunchConfig config{1, 1, 1, 32, 1, 1, 0, context.nativeStream(), nullptr, 0};
    return context.driverApi().entries.cuLaunchKernelEx(&config, static_cast<CUDADeviceFunction &>(function).native(),
                                                        args, nullptr);
  }
  static CUresult nativeCopy(Context &context, uint64_t address, const void *host, size_t bytes) {
    return context.driverApi().entries.cuMemcpyHtoDAsync_v2(address, host, bytes, context.nativeStream());
  }
};

void BM_CudaLaunch(benchmark::State &state) { Q::Bench::launchBench<CudaApi>(state); }
BENCHMARK(BM_CudaLaunch);
void BM_CudaLaunchBound(benchmark::State &state) { Q::Bench::launchBench<CudaApi>(state, /*bound=*/true); }
BENCHMARK(BM_CudaLaunchBound);
void BM_CudaLaunchFloor(benchmark::State &state) { Q::Bench::launchFloorBench<CudaApi>(state); }
BENCHMARK(BM_CudaLaunchFloor);
void BM_CudaLaunchBoundFloor(benchmark::State &state) { Q::Bench::launchFloorBench<CudaApi>(state, /*bound=*/true); }
BENCHMARK(BM_CudaLaunchBoundFloor);

void BM_CudaCopyToDevice4Bytes(benchmark::State &state) { Q::Bench::copyToDevice4BytesBench<CudaApi>(state); }
BENCHMARK(BM_CudaCopyToDevice4Bytes);
void BM_CudaCopyToDevice4BytesFloor(benchmark::State &state) { Q::Bench::copyToDevice4BytesFloorBench<CudaApi>(state); }
BENCHMARK(BM_CudaCopyToDevice4BytesFloor);

void BM_CudaFill4Bytes(benchmark::State &state) {
  CUDADeviceContext *context = cudaOrSkip(state);
  if (!context)
    return;
  uint64_t data = deviceWord(*context);
  AllocationCounter counter(state);
  for (auto _ : state)
    benchmark::DoNotOptimize(context->enqueueSetMemory(data, 4, 9, 4).ok());
}
BENCHMARK(BM_CudaFill4Bytes);

void BM_CudaFill4BytesFloor(benchmark::State &state) {
  CUDADeviceContext *context = cudaOrSkip(state);
  if (!context)
    return;
  const CudaDriverApi &api = context->driverApi();
  api.cuCtxSetCurrent(context->nativeContext());
  uint64_t data = deviceWord(*context);
  for (auto _ : state) {
    CUcontext current = nullptr;
    api.entries.cuCtxGetCurrent(&current);
    benchmark::DoNotOptimize(current);
    benchmark::DoNotOptimize(api.entries.cuMemsetD32Async(data, 9, 1, context->nativeStream()));
  }
}
BENCHMARK(BM_CudaFill4BytesFloor);

/// A captured, instantiated graph of one launch on the context's stream.
DeviceGraph *graphOrSkip(benchmark::State &state, CUDADeviceContext &context, DeviceFunction &function) {
  static Result<RCRef<DeviceGraph>> graph = [&]() -> Result<RCRef<DeviceGraph>> {
    Result<RCRef<DeviceStream>> stream = context.defaultStream();
    if (!stream)
      return stream.takeError();
    if (Result<void> begun = (*stream)->beginCapture(); !begun)
      return begun.takeError();
    uint64_t data = deviceWord(context);
    uint32_t count = 1;
    void *args[] = {&data, &count};
    (void)context.enqueueFunctionExecDirect(function, 1, 1, 1, 32, 1, 1, 0, nullptr, 0, args);
    Result<RCRef<DeviceGraph>> made = (*stream)->endCapture();
    if (!made)
      return made;
    if (Result<void> ready = (*made)->instantiate(); !ready)
      return ready.takeError();
    return made;
  }();
  if (!graph) {
    state.SkipWithError(graph.errorText());
    return nullptr;
  }
  return graph->get();
}

void BM_CudaGraphReplay(benchmark::State &state) {
  CUDADeviceContext *context = cudaOrSkip(state);
  DeviceFunction *function = context ? kernelOrSkip(state, *context) : nullptr;
  DeviceGraph *graph = function ? graphOrSkip(state, *context, *function) : nullptr;
  if (!graph)
    return;
  AllocationCounter counter(state);
  for (auto _ : state)
    benchmark::DoNotOptimize(graph->replay().ok());
}
BENCHMARK(BM_CudaGraphReplay);

/// The replay's driver calls: the binding's current-context query and the
/// graph launch.
void BM_CudaGraphReplayFloor(benchmark::State &state) {
  CUDADeviceContext *context = cudaOrSkip(state);
  DeviceFunction *function = context ? kernelOrSkip(state, *context) : nullptr;
  DeviceGraph *graph = function ? graphOrSkip(state, *context, *function) : nullptr;
  if (!graph)
    return;
  const CudaDriverApi &api = context->driverApi();
  api.cuCtxSetCurrent(context->nativeContext());
  CUgraphExec exec = static_cast<CUDADeviceGraph *>(graph)->nativeExec();
  for (auto _ : state) {
    CUcontext current = nullptr;
    api.entries.cuCtxGetCurrent(&current);
    benchmark::DoNotOptimize(current);
    benchmark::DoNotOptimize(api.entries.cuGraphLaunch(exec, context->nativeStream()));
  }
}
BENCHMARK(BM_CudaGraphReplayFloor);

/// 64 KiB: the kernel's PTX, padded with a comment.
const std::string &largeBinary() {
  static const std::string binary = [] {
    std::string text = Ptx;
    text += "//";
    text.append(64 * 1024 - text.size() - 1, 'x');
    text += '\n';
    return text;
  }();
  return binary;
}

void BM_CudaLoadFunctionCacheHit(benchmark::State &state) {
  CUDADeviceContext *context = cudaOrSkip(state);
  if (!context)
    return;
  const std::string &binary = largeBinary();
  if (Result<RCRef<DeviceFunction>> first = context->loadFunction("", "bench_kernel", binary, -1, "", 3); !first) {
    state.SkipWithError(first.errorText());
    return;
  }
  for (auto _ : state) {
    Result<RCRef<DeviceFunction>> hit = context->loadFunction("", "bench_kernel", binary, -1, "", 3);
    benchmark::DoNotOptimize(hit.ok());
  }
}
BENCHMARK(BM_CudaLoadFunctionCacheHit);

void BM_Xxh3Of64KiBBinary(benchmark::State &state) {
  const std::string &binary = largeBinary();
  for (auto _ : state)
    benchmark::DoNotOptimize(XXH3_128bits(binary.data(), binary.size()));
}
BENCHMARK(BM_Xxh3Of64KiBBinary);

} // namespace

BENCHMARK_MAIN();
