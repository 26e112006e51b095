//===- test/fakes/gpu/FakeNeverCalled.cpp - Entries the library never calls -===//
//
// The entry points the library resolves but never calls (Uncalled in the
// entry lists) end the process that calls one: a line on standard error
// names the entry, then abort. No test, tool or benchmark can miss such a
// call, whatever it checks and wherever it runs, and nothing has to be set
// up per test. Built into each fake library with the list it exports chosen
// by XELRT_FAKE_NEVER_CALLED_CUDA, _NVML or _HIP. The definitions are strong:
// a fake that also simulated one of these entries would not link.
//
//===----------------------------------------------------------------------===//
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void neverCalled(const char *entry) {
  std::fprintf(stderr, "fake GPU: never-called entry point %s was called\n", entry);
  std::fflush(stderr);
  std::abort();
}

} // namespace

#define XELRT_FAKE_NEVER_CALLED(ReturnType, Name, Parameters)                                                          \
  extern "C" __attribute__((visibility("default"))) ReturnType Name Parameters { neverCalled(#Name); }
#define XELRT_FAKE_CALLED(ReturnType, Name, Parameters)

#if defined(XELRT_FAKE_NEVER_CALLED_CUDA)
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADriverTypes.h"
using namespace Q::Driver;
#define XELRT_FAKE_CUDA_Uncalled XELRT_FAKE_NEVER_CALLED
#define XELRT_FAKE_CUDA_Init XELRT_FAKE_CALLED
#define XELRT_FAKE_CUDA_Traced XELRT_FAKE_CALLED
#define XELRT_FAKE_CUDA_Optional XELRT_FAKE_CALLED
#define CUDA_DRIVER_ENTRY(Kind, Name, Parameters, Arguments) XELRT_FAKE_CUDA_##Kind(CUresult, Name, Parameters)
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADriverEntries.def"
#elif defined(XELRT_FAKE_NEVER_CALLED_NVML)
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/NvmlTypes.h"
using namespace Q::Driver;
#define XELRT_FAKE_NVML_Uncalled XELRT_FAKE_NEVER_CALLED
#define XELRT_FAKE_NVML_Traced XELRT_FAKE_CALLED
#define NVML_ENTRY(Kind, ReturnType, Name, Parameters, Arguments) XELRT_FAKE_NVML_##Kind(ReturnType, Name, Parameters)
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/NvmlEntries.def"
#elif defined(XELRT_FAKE_NEVER_CALLED_HIP)
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPRuntimeTypes.h"
using namespace Q::Driver;
#define HIP_RUNTIME_ENTRY(Name, Parameters)
#define HIP_RUNTIME_UNCALLED_ENTRY(Name, Parameters) XELRT_FAKE_NEVER_CALLED(hipError_t, Name, Parameters)
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPRuntimeEntries.def"
#else
#error "define XELRT_FAKE_NEVER_CALLED_CUDA, _NVML or _HIP"
#endif
