//===- bench/HIPKernelBench.cpp - HIP launches, copies and fills beside their floors -===//
//
// Runs against the fake GPU machine in its fast mode (launches do nothing,
// copies and fills happen at once on the caller, the call log is off), so
// what is measured is the library's own cost:
//   scripts/fake-gpus.sh build/bench/bench-gpu --benchmark_filter='Hip|CudaFill'
// - a direct kernel launch from an AMDGPU code object built with the project
//   (clang-22 and lld-22), beside the runtime calls it needs made through the
//   same table: the binding's device query and the launch (goal: at most 1.3
//   times the floor; the counter "allocations" per launch must be 0);
// - a 4-byte host-to-device copy beside the device query and the copy
//   (goal: at most 1.3 times; no allocation);
// - the fill of an 8-byte value whose halves differ over n elements, which
//   must issue exactly 2 + ceil(log2 n) stream operations (counted once
//   through the fake's call log; any other count, or any other runtime call,
//   stops the benchmark with an error), beside the same fill on a CUDA
//   context (goal: the counter "perOp" no higher than CUDA's; wall-clock
//   time, as CUDA's fills run on the stream's thread).
// Allocations are counted by replacing the global operator new.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceFunction.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceFunction.h"
#include "bench/AllocationCounting.h"
#include "bench/GPUKernelBench.h"
#include "test/fakes/gpu/FakeGpuMachine.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace Q;
using namespace Q::Driver;
using Q::Bench::AllocationCounter;
namespace Fake = Q::Testing::FakeGpu;

/// The process's context of \p api's first fake GPU, or null with the reason
/// reported; the fake is put in its fast mode with the call log off.
DeviceContext *contextOrSkip(benchmark::State &state, const char *api) {
  Fake::setCallLogEnabled(false);
  Fake::setFastMode(true);
  Result<RCRef<DeviceContext>> context = DeviceContext::getOrCreate(api, 0);
  if (!context) {
    state.SkipWithError(context.errorText());
    return nullptr;
  }
  return context->get(); // the process's cache keeps it
}

HIPDeviceContext *hipOrSkip(benchmark::State &state) {
  DeviceContext *context = contextOrSkip(state, "hip");
  return context ? HIPDeviceContext::cast(*context) : nullptr;
}

/// The code object the build made of kernels/hip_bench_kernel.c.
Result<std::string> readCodeObject() {
  std::ifstream in(XELRT_HIP_BENCH_CODE_OBJECT, std::ios::binary);
  if (!in)
    return makeErrorMessage("cannot read the code object " XELRT_HIP_BENCH_CODE_OBJECT);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

HIPDeviceFunction *kernelOrSkip(benchmark::State &state, HIPDeviceContext &context) {
  static Result<RCRef<DeviceFunction>> function = [&]() -> Result<RCRef<DeviceFunction>> {
    Result<std::string> codeObject = readCodeObject();
    if (!codeObject)
      return codeObject.takeError();
    return context.loadFunction("bench", "bench_kernel", *codeObject, -1, "", 3);
  }();
  if (!function) {
    state.SkipWithError(function.errorText());
    return nullptr;
  }
  return static_cast<HIPDeviceFunction *>(function->get());
}

/// 64 bytes of device memory for the process.
uint64_t deviceWords(HIPDeviceContext &context) {
  static uint64_t address = [&] {
    uint64_t made = 0;
    (void)context.memAlloc(&made, 64, AllocationKind::Device);
    return made;
  }();
  return address;
}

/// The HIP side of GPUKernelBench.h's launch and copy benchmarks: HIP binds
/// a device, so the binding's query is the current device.
struct HipApi {
  using Context = HIPDeviceContext;
  static Context *contextOrSkip(benchmark::State &state) { return hipOrSkip(state); }
  static DeviceFunction *kernelOrSkip(benchmark::State &state, Context &context) {
    return ::kernelOrSkip(state, context);
  }
  static uint64_t deviceWord(Context &context) { return deviceWords(context); }
  static void makeCurrent(Context &context) { context.runtimeApi().hipSetDevice(context.ordinal()); }
  static int bindingQuery(Context &context) {
    int current = -1;
    context.runtimeApi().hipGetDevice(&current);
    return current;
  }
  static hipError_t nativeLaunch(Context &context, DeviceFunction &function, void **args) {
    return context.runtimeApi().hipModuleLaunchKernel(static_cast<HIPDeviceFunction &>(function).native(), 1, 1, 1, 32,
                                                      1, 1, 0, context.nativeStream(), args, nullptr);
  }
  static hipError_t nativeCopy(Context &context, uint64_t address, const void *host, size_t bytes) {
    return context.runtimeApi().hipMemcpyHtoDAsync(reinterpret_cast<hipDeviceptr_t>(address), const_cast<void *>(host),
                                                   bytes, context.nativeStream());
  }
};

void BM_HipLaunch(benchmark::State &state) { Q::Bench::launchBench<HipApi>(state); }
BENCHMARK(BM_HipLaunch);
void BM_HipLaunchFloor(benchmark::State &state) { Q::Bench::launchFloorBench<HipApi>(state); }
BENCHMARK(BM_HipLaunchFloor);

void BM_HipCopyToDevice4Bytes(benchmark::State &state) { Q::Bench::copyToDevice4BytesBench<HipApi>(state); }
BENCHMARK(BM_HipCopyToDevice4Bytes);
void BM_HipCopyToDevice4BytesFloor(benchmark::State &state) { Q::Bench::copyToDevice4BytesFloorBench<HipApi>(state); }
BENCHMARK(BM_HipCopyToDevice4BytesFloor);

/// ceil(log2 n), 0 for n = 1.
unsigned ceilLog2(uint64_t n) {
  unsigned bits = 0;
  while ((uint64_t(1) << bits) < n)
    ++bits;
  return bits;
}

/// Fills of an 8-byte value with differing halves over state.range(0)
/// elements. One fill first runs with the call log on: it must make exactly
/// \p expectedOps stream operations (the calls named in \p streamEntries),
/// and no other runtime call when \p onlyStreamOps, and it must write the
/// value everywhere.
void fillBench(benchmark::State &state, const char *api, const std::vector<const char *> &streamEntries,
               unsigned expectedOps, bool onlyStreamOps) {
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
  uint64_t address = (*buffer)->ptr();

  Fake::setCallLogEnabled(true);
  Fake::clearCallLog();
  Result<void> filled = context->enqueueSetMemory(address, 8 * n, value, 8);
  std::vector<std::string> calls = Fake::callLog();
  Fake::setCallLogEnabled(false);
  if (!filled) {
    state.SkipWithError(filled.errorText());
    return;
  }
  unsigned ops = 0;
  for (const std::string &call : calls)
    for (const char *entry : streamEntries)
      ops += call == entry;
  if (ops != expectedOps || (onlyStreamOps && calls.size() != ops)) {
    state.SkipWithError(("the fill made " + std::to_string(calls.size()) + " runtime calls, " + std::to_string(ops) +
                         " of them stream operations; expected " + std::to_string(expectedOps) + " stream operations" +
                         (onlyStreamOps ? " and nothing else" : ""))
                            .c_str());
    return;
  }
  std::vector<uint64_t> readBack(n);
  if (!context->enqueueCopyFromDevice(readBack.data(), address, 8 * n) || !context->synchronize()) {
    state.SkipWithError("reading the filled buffer back failed");
    return;
  }
  for (uint64_t element : readBack)
    if (element != value) {
      state.SkipWithError("the fill wrote a wrong value");
      return;
    }

  uint64_t issued = 0;
  {
    AllocationCounter counter(state);
    for (auto _ : state) {
      benchmark::DoNotOptimize(context->enqueueSetMemory(address, 8 * n, value, 8).ok());
      if (++issued % 256 == 0)
        (void)context->synchronize(); // work queued on a stream is part of the cost
    }
    (void)context->synchronize();
  }
  state.counters["streamOps"] = ops;
  state.counters["perOp"] = benchmark::Counter(static_cast<double>(state.iterations()) * ops,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_HipFillHalvesDiffer(benchmark::State &state) {
  fillBench(state, "hip", {"hipMemsetD32Async", "hipMemcpyDtoDAsync"}, 2 + ceilLog2(state.range(0)), true);
}
BENCHMARK(BM_HipFillHalvesDiffer)->UseRealTime()->Arg(1)->Arg(2)->Arg(5)->Arg(64)->Arg(1000)->Arg(1 << 16);

void BM_CudaFillHalvesDiffer(benchmark::State &state) { fillBench(state, "cuda", {"cuMemsetD2D32Async"}, 2, false); }
BENCHMARK(BM_CudaFillHalvesDiffer)->UseRealTime()->Arg(1)->Arg(2)->Arg(5)->Arg(64)->Arg(1000)->Arg(1 << 16);

} // namespace

BENCHMARK_MAIN();
