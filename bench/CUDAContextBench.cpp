//===- bench/CUDAContextBench.cpp - CUDA context paths beside their floors -===//
//
// Runs against the fake GPU machine, its call log off so an entry costs
// little (scripts/fake-gpus.sh build/bench/bench-gpu):
// - enqueueEvent with a warm event cache beside its floor, two mutex round
//   trips plus the record call made directly (goal: at most 1.5 times the
//   floor; the counter "eventsCreated" must stay 0);
// - defaultStream and getStream on the context's own stream, which make no
//   driver call (goal: at most 100 ns), and getStream of another pool stream,
//   which makes a context;
// - a memory-manager cache hit (buffer and release) on a CUDA context beside
//   the same on a test device.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceEvent.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceStream.h"
#include "test/fakes/gpu/FakeGpuMachine.h"
#include "test/support/TestDevice.h"

#include <benchmark/benchmark.h>

#include <mutex>

namespace {

using namespace Q;
using namespace Q::Driver;
namespace Fake = Q::Testing::FakeGpu;

constexpr uint64_t GiB = uint64_t(1) << 30;

/// The process's context of the first fake GPU, or null with the reason
/// reported.
CUDADeviceContext *cudaOrSkip(benchmark::State &state) {
  Fake::setCallLogEnabled(false);
  static Result<RCRef<DeviceContext>> context = DeviceContext::getOrCreate("cuda", 0);
  if (!context) {
    state.SkipWithError(context.errorText());
    return nullptr;
  }
  return static_cast<CUDADeviceContext *>(context->get());
}

void BM_CudaEnqueueEventWarmCache(benchmark::State &state) {
  CUDADeviceContext *context = cudaOrSkip(state);
  if (!context)
    return;
  (void)context->enqueueEvent(); // warms the cache
  int64_t before = Fake::liveHandles("cuda-event");
  for (auto _ : state) {
    Result<RCRef<DeviceEvent>> event = context->enqueueEvent();
    benchmark::DoNotOptimize(event.ok());
  }
  state.counters["eventsCreated"] = static_cast<double>(Fake::liveHandles("cuda-event") - before);
  (void)context->synchronize();
}
BENCHMARK(BM_CudaEnqueueEventWarmCache);

// The same on a thread bound to the context: the binding step is skipped.
void BM_CudaEnqueueEventWarmCacheBound(benchmark::State &state) {
  CUDADeviceContext *context = cudaOrSkip(state);
  if (!context || !context->bindToCurrentThread())
    return;
  (void)context->enqueueEvent();
  int64_t before = Fake::liveHandles("cuda-event");
  for (auto _ : state) {
    Result<RCRef<DeviceEvent>> event = context->enqueueEvent();
    benchmark::DoNotOptimize(event.ok());
  }
  state.counters["eventsCreated"] = static_cast<double>(Fake::liveHandles("cuda-event") - before);
  (void)context->synchronize();
  context->unbindFromCurrentThread();
}
BENCHMARK(BM_CudaEnqueueEventWarmCacheBound);

void BM_CudaEnqueueEventFloor(benchmark::State &state) {
  CUDADeviceContext *context = cudaOrSkip(state);
  if (!context)
    return;
  const CudaDriverApi &api = context->driverApi();
  CUevent event = nullptr;
  api.cuCtxSetCurrent(context->nativeContext());
  api.cuEventCreate(&event, 2);
  std::mutex popMutex, pushMutex;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(popMutex);
    }
    benchmark::DoNotOptimize(api.entries.cuEventRecord(event, context->nativeStream()));
    {
      std::lock_guard<std::mutex> lock(pushMutex);
    }
    benchmark::ClobberMemory();
  }
  (void)context->synchronize();
  api.cuEventDestroy(event);
}
BENCHMARK(BM_CudaEnqueueEventFloor);

void BM_CudaDefaultStream(benchmark::State &state) {
  CUDADeviceContext *context = cudaOrSkip(state);
  if (!context)
    return;
  for (auto _ : state) {
    Result<RCRef<DeviceStream>> stream = context->defaultStream();
    benchmark::DoNotOptimize(stream.ok());
  }
}
BENCHMARK(BM_CudaDefaultStream);

void BM_CudaGetOwnStream(benchmark::State &state) {
  CUDADeviceContext *context = cudaOrSkip(state);
  if (!context)
    return;
  for (auto _ : state) {
    Result<RCRef<DeviceContext>> same = context->getStream(0);
    benchmark::DoNotOptimize(same.ok());
  }
}
BENCHMARK(BM_CudaGetOwnStream);

void BM_CudaGetOtherPoolStream(benchmark::State &state) {
  CUDADeviceContext *context = cudaOrSkip(state);
  if (!context)
    return;
  if (context->numStreams() < 2)
    (void)context->createStream(0);
  for (auto _ : state) {
    Result<RCRef<DeviceContext>> other = context->getStream(1);
    benchmark::DoNotOptimize(other.ok());
  }
}
BENCHMARK(BM_CudaGetOtherPoolStream);

template <typename Context> void bufferHit(benchmark::State &state, Context &context) {
  context.enqueueCreateBuffer(4096).takeValue().reset();
  for (auto _ : state) {
    RCRef<DeviceBuffer> buffer = context.enqueueCreateBuffer(4096).takeValue();
    benchmark::DoNotOptimize(buffer->ptr());
  }
  (void)context.synchronize();
}

void BM_CudaBufferCacheHit(benchmark::State &state) {
  CUDADeviceContext *context = cudaOrSkip(state);
  if (!context)
    return;
  bufferHit(state, *context);
}
BENCHMARK(BM_CudaBufferCacheHit);

void BM_TestDeviceBufferCacheHit(benchmark::State &state) {
  static auto *device = [] {
    auto *made = new Testing::TestDevice("bench", 16 * GiB, 16 * GiB, 256, 0, Testing::MemoryBacking::AddressOnly);
    made->everythingComplete = true;
    return made;
  }();
  RCRef<DeviceContext> context = device->createContext().takeValue();
  bufferHit(state, *context);
}
BENCHMARK(BM_TestDeviceBufferCacheHit);

} // namespace

BENCHMARK_MAIN();
