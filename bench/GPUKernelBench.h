//===- bench/GPUKernelBench.h - Launches and copies of either GPU API beside their floors -*- C++ -*-===//
//
// The one body of the CUDA and HIP kernel benchmarks (CUDAKernelBench.cpp,
// HIPKernelBench.cpp): a direct kernel launch and a 4-byte host-to-device
// copy through a device context, each beside its floor, the driver calls
// the operation needs made through the same table. An API is a struct of
// static members:
//   Context                      the back end's device context type
//   contextOrSkip(state)         the process's context, or null with the reason reported
//   kernelOrSkip(state, context) the benchmark kernel (data pointer, word count), or null likewise
//   deviceWord(context)          64 bytes of device memory for the process
//   makeCurrent(context)         makes the context's device current for a floor
//   bindingQuery(context)        the query the binding of an unbound operation makes; its answer
//   nativeLaunch(context, function, args), nativeCopy(context, address, host, bytes)
//                                the driver call of the operation on the context's stream; its status
// Allocations are counted by replacing the global operator new
// (AllocationCounting.cpp).
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_BENCH_GPUKERNELBENCH_H
#define XELRT_BENCH_GPUKERNELBENCH_H

#include "TAVRIK/lib/Driver/DeviceContext/DeviceFunction.h"
#include "bench/AllocationCounting.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace Q::Bench {

/// A direct launch of one block of 32 threads; on a \p bound thread the
/// context is bound first, so the launch makes no binding.
template <typename Api> void launchBench(benchmark::State &state, bool bound = false) {
  typename Api::Context *context = Api::contextOrSkip(state);
  Driver::DeviceFunction *function = context ? Api::kernelOrSkip(state, *context) : nullptr;
  if (!function)
    return;
  if (bound && !context->bindToCurrentThread())
    return;
  uint64_t data = Api::deviceWord(*context);
  uint32_t count = 1;
  void *args[] = {&data, &count};
  {
    AllocationCounter counter(state);
    for (auto _ : state)
      benchmark::DoNotOptimize(
          context->enqueueFunctionExecDirect(*function, 1, 1, 1, 32, 1, 1, 0, nullptr, 0, args).ok());
  }
  if (bound)
    context->unbindFromCurrentThread();
}

/// The driver calls of a launch: the binding's query (none on a \p bound
/// thread), then the launch.
template <typename Api> void launchFloorBench(benchmark::State &state, bool bound = false) {
  typename Api::Context *context = Api::contextOrSkip(state);
  Driver::DeviceFunction *function = context ? Api::kernelOrSkip(state, *context) : nullptr;
  if (!function)
    return;
  Api::makeCurrent(*context);
  uint64_t data = Api::deviceWord(*context);
  uint32_t count = 1;
  void *args[] = {&data, &count};
  AllocationCounter counter(state);
  for (auto _ : state) {
    if (!bound)
      benchmark::DoNotOptimize(Api::bindingQuery(*context));
    benchmark::DoNotOptimize(Api::nativeLaunch(*context, *function, args));
  }
}

template <typename Api> void copyToDevice4BytesBench(benchmark::State &state) {
  typename Api::Context *context = Api::contextOrSkip(state);
  if (!context)
    return;
  uint64_t data = Api::deviceWord(*context);
  uint32_t word = 7;
  AllocationCounter counter(state);
  for (auto _ : state)
    benchmark::DoNotOptimize(context->enqueueCopyToDevice(data, &word, 4).ok());
}

/// The driver calls of the copy: the binding's query and the copy.
template <typename Api> void copyToDevice4BytesFloorBench(benchmark::State &state) {
  typename Api::Context *context = Api::contextOrSkip(state);
  if (!context)
    return;
  Api::makeCurrent(*context);
  uint64_t data = Api::deviceWord(*context);
  uint32_t word = 7;
  AllocationCounter counter(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Api::bindingQuery(*context));
    benchmark::DoNotOptimize(Api::nativeCopy(*context, data, &word, 4));
  }
}

} // namespace Q::Bench

#endif
