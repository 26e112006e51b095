//===- bench/GPULibraryBench.cpp - GPU vendor calls beside their floors ---===//
//
// Runs against the fake GPU machine (scripts/fake-gpus.sh build/bench/bench-gpu):
// - a traced CUDA wrapper with tracing off beside the same call made directly
//   through the table (goal: at most 1.05 times the direct call); the fake
//   entry called does almost nothing, so the wrapper's own cost shows;
// - compileFunction on the library road (the fake libNVPTX.so runs ptxas)
//   and on the external road beside running ptxas alone on the same PTX
//   (goal: at most 1.1 times ptxas alone).
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDACompilationDevice.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADriverApi.h"
#include "runtime/BinaryBuffer.h"
#include "test/fakes/gpu/FakeGpuMachine.h"
#include "test/support/GPUTestSupport.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

using namespace Q;
using namespace Q::Driver;

constexpr const char *Ptxas = "/usr/local/cuda/bin/ptxas";

const CudaDriverApi *cudaOrSkip(benchmark::State &state) {
  Testing::FakeGpu::setCallLogEnabled(false);
  Result<const CudaDriverApi *> api = getCudaDriverApi();
  if (!api) {
    state.SkipWithError(api.errorText());
    return nullptr;
  }
  return *api;
}

void BM_CudaCallDirect(benchmark::State &state) {
  const CudaDriverApi *api = cudaOrSkip(state);
  if (!api)
    return;
  for (auto _ : state) {
    benchmark::DoNotOptimize(api->entries.cuCtxSetCurrent(nullptr));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CudaCallDirect);

void BM_CudaCallTracedWrapperOff(benchmark::State &state) {
  const CudaDriverApi *api = cudaOrSkip(state);
  if (!api)
    return;
  for (auto _ : state) {
    benchmark::DoNotOptimize(api->cuCtxSetCurrent(nullptr));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CudaCallTracedWrapperOff);

void compileOnce(benchmark::State &state, bool external) {
  if (external)
    ::setenv("VORLANT_NVPTX_COMPILER_PATH", Ptxas, 1);
  else
    ::unsetenv("VORLANT_NVPTX_COMPILER_PATH");
  std::unique_ptr<CompilationDevice> device = CUDACompilationDevice::create("sm_90a");
  std::string ptx = Testing::SamplePtx;
  for (auto _ : state) {
    Result<BinaryBufferRef> cubin = device->compileFunction(ptx.data(), ptx.size(), "", 3, "");
    if (!cubin) {
      state.SkipWithError(cubin.errorText());
      break;
    }
    benchmark::DoNotOptimize(cubin->get());
  }
  ::unsetenv("VORLANT_NVPTX_COMPILER_PATH");
}

void BM_CompileLibraryRoad(benchmark::State &state) { compileOnce(state, false); }
BENCHMARK(BM_CompileLibraryRoad)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_CompileExternalRoad(benchmark::State &state) { compileOnce(state, true); }
BENCHMARK(BM_CompileExternalRoad)->Unit(benchmark::kMillisecond)->Iterations(40);

/// The floor: ptxas on a PTX file already written, with the same arguments.
void BM_PtxasAlone(benchmark::State &state) {
  Testing::ScratchFolder folder;
  std::string input = folder.write("kernel.ptx", Testing::SamplePtx);
  std::string output = folder.path + "/kernel.cubin";
  for (auto _ : state) {
    int status = 0;
    std::string log = Testing::runProgram({Ptxas, input, "-o", output, "--gpu-name=sm_90a", "--opt-level=4"}, status);
    if (status != 0) {
      state.SkipWithError(log.c_str());
      break;
    }
  }
}
BENCHMARK(BM_PtxasAlone)->Unit(benchmark::kMillisecond)->Iterations(40);

} // namespace

BENCHMARK_MAIN();
