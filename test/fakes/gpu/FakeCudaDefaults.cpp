//===- test/fakes/gpu/FakeCudaDefaults.cpp - Every CUDA driver entry -===//
//
// A weak definition of every entry the library resolves, answering "not
// supported"; FakeCuda.cpp replaces the ones the machine simulates and
// FakeNeverCalled.cpp the ones the library never calls.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADriverTypes.h"
#include "test/fakes/gpu/FakeGpuMachine.h"

using namespace Q::Driver;

#define CUDA_DRIVER_ENTRY(Kind, Name, Parameters, Arguments)                                                           \
  extern "C" __attribute__((weak, visibility("default"))) CUresult Name Parameters {                                   \
    XELRT_FAKE_ENTER(CUresult);                                                                                        \
    return CUDA_ERROR_NOT_SUPPORTED;                                                                                   \
  }
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADriverEntries.def"
