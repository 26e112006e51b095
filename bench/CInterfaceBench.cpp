//===- bench/CInterfaceBench.cpp - Values through the C interface ---------===//
//
// Create + read + release of one value through the C interface, as compiled
// model code does it, beside its floor: a malloc + free pair of the value
// cell's size (56 bytes). Run with the process CPU device current, as
// compiled code runs.
//
//===----------------------------------------------------------------------===//
#include "platform/corvel/CorvelRuntime.h"
#include "runtime/CInterface.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

constexpr size_t CellSize = 56;

void BM_MallocFreeFloor(benchmark::State &state) {
  for (auto _ : state) {
    auto *cell = static_cast<int64_t *>(std::malloc(CellSize));
    cell[2] = 42;
    benchmark::DoNotOptimize(cell);
    std::free(cell);
  }
}
BENCHMARK(BM_MallocFreeFloor);

void BM_Int64Value(benchmark::State &state) {
  XEL_RT_AsyncValue *slot = nullptr;
  XEL_RT_AsyncValue **refs[1] = {&slot};
  int64_t sum = 0;
  for (auto _ : state) {
    XEL_RT_CreateAsync_int64t(42, &slot);
    sum += *static_cast<int64_t *>(XEL_RT_GetValueFromAsync(&slot));
    XEL_RT_DestructAsyncRefs(1, refs);
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_Int64Value);

void BM_TensorBufferRefValue(benchmark::State &state) {
  alignas(64) static char data[256];
  XEL_RT_AsyncValue *slot = nullptr;
  XEL_RT_AsyncValue **refs[1] = {&slot};
  uint64_t sum = 0;
  for (auto _ : state) {
    XEL_RT_CreateAsyncBufferRefFromStorage(nullptr, data, sizeof data, &slot);
    uint64_t size;
    benchmark::DoNotOptimize(XEL_RT_GetDataFromBuffer(&slot, &size));
    sum += size;
    XEL_RT_DestructAsyncRefs(1, refs);
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_TensorBufferRefValue);

} // namespace

int main(int argc, char **argv) {
  Q::Corvel::CPUDeviceOptions options;
  options.numWorkers = 1;
  Q::Corvel::CPUDevice *device =
      Q::Corvel::getOrCreateCPUDevice(Q::Corvel::CPUDeviceSource::ProcessDefault, options, false);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  device->release();
  return 0;
}
