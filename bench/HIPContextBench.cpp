//===- bench/HIPContextBench.cpp - HIP context paths beside their floors -===//
//
// Runs against the fake GPU machine, its call log off so an entry costs
// little (scripts/fake-gpus.sh build/bench/bench-gpu):
// - the fill of an 8-byte value whose halves differ over n elements on a
//   HIP context, whose counter "streamOps" must be 2 + ceil(log2 n), beside
//   the same fill on a CUDA context (goal: no more per stream operation,
//   compare the "perOp" counters);
// - a host-to-device copy on a HIP context beside the runtime call made
//   directly with the device bound (goal: at most 1.3 times the floor).
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceContext.h"
#include "test/fakes/gpu/FakeGpuMachine.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using namespace Q;
using namespace Q::Driver;
namespace Fake = Q::Testing::FakeGpu;

/// The process's context of \p api's first fake GPU, or null with the
/// reason reported.
DeviceContext *contextOrSkip(benchmark::State &state, const char *api) {
  Fake::setCallLogEnabled(false);
  Result<RCRef<DeviceContext>> context = DeviceContext::getOrCreate(api, 0);
  if (!context) {
    state.SkipWithError(context.errorText());
    return nullptr;
  }
  return context->get(); // the process's cache keeps it
}

/// Fills of an 8-byte value with differing halves over state.range(0)
/// elements; the stream operations of one fill are counted through the
/// fake's call log.
void fillBench(benchmark::State &state, const char *api, std::vector<const char *> streamEntries) {
  DeviceContext *context = contextOrSkip(state, api);
  if (!context)
    return;
  uint64_t n = static_cast<uint64_t>(state.range(0));
  Result<RCRef<DeviceBuffer>> buffer = context->enqueueCreateBuffer(8 * n);
  if (!buffer) {
    state.SkipWithError(buffer.errorText());
    return;
  }
  const uint64_t value = 0x1122334455667788ull;
  Fake::setCallLogEnabled(true);
  Fake::clearCallLog();
  (void)context->enqueueSetMemory((*buffer)->ptr(), 8 * n, value, 8);
  unsigned ops = 0;
  for (const char *entry : streamEntries)
    ops += Fake::callCount(entry);
  Fake::setCallLogEnabled(false);
  (void)context->synchronize();
  uint64_t issued = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(context->enqueueSetMemory((*buffer)->ptr(), 8 * n, value, 8).ok());
    if (++issued % 256 == 0)
      (void)context->synchronize(); // the stream's queue stays short
  }
  (void)context->synchronize();
  state.counters["streamOps"] = ops;
  state.counters["perOp"] = benchmark::Counter(static_cast<double>(state.iterations()) * ops,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_HipFillEightByteValue(benchmark::State &state) {
  fillBench(state, "hip", {"hipMemsetD32Async", "hipMemcpyDtoDAsync"});
}
BENCHMARK(BM_HipFillEightByteValue)->Arg(1)->Arg(5)->Arg(64)->Arg(1000)->Arg(1 << 16);

void BM_CudaFillEightByteValue(benchmark::State &state) {
  fillBench(state, "cuda", {"cuMemsetD2D32Async", "cuMemsetD32Async"});
}
BENCHMARK(BM_CudaFillEightByteValue)->Arg(1)->Arg(5)->Arg(64)->Arg(1000)->Arg(1 << 16);

void BM_HipCopyToDevice(benchmark::State &state) {
  DeviceContext *context = contextOrSkip(state, "hip");
  if (!context)
    return;
  Result<RCRef<DeviceBuffer>> buffer = context->enqueueCreateBuffer(64);
  std::vector<uint8_t> bytes(64, 1);
  uint64_t issued = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(context->enqueueCopyToDevice((*buffer)->ptr(), bytes.data(), bytes.size()).ok());
    if (++issued % 256 == 0)
      (void)context->synchronize();
  }
}
BENCHMARK(BM_HipCopyToDevice);

void BM_HipCopyToDeviceFloor(benchmark::State &state) {
  DeviceContext *context = contextOrSkip(state, "hip");
  if (!context)
    return;
  auto *hip = HIPDeviceContext::cast(*context);
  const HipRuntimeApi &api = hip->runtimeApi();
  Result<RCRef<DeviceBuffer>> buffer = context->enqueueCreateBuffer(64);
  std::vector<uint8_t> bytes(64, 1);
  uint64_t issued = 0;
  for (auto _ : state) {
    ScopedHIPDevice bound(api, hip->ordinal());
    benchmark::DoNotOptimize(api.hipMemcpyHtoDAsync(reinterpret_cast<hipDeviceptr_t>((*buffer)->ptr()), bytes.data(),
                                                    bytes.size(), hip->nativeStream()));
    if (++issued % 256 == 0)
      (void)context->synchronize();
  }
}
BENCHMARK(BM_HipCopyToDeviceFloor);

} // namespace

BENCHMARK_MAIN();
