//===- test/fakes/gpu/FakeHipDefaults.cpp - Every HIP runtime entry -===//
//
// A weak definition of every entry the library resolves, answering "not
// supported"; FakeHip.cpp replaces the ones the machine simulates and
// FakeNeverCalled.cpp the ones the library never calls.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPRuntimeTypes.h"
#include "test/fakes/gpu/FakeGpuMachine.h"

using namespace Q::Driver;

#define HIP_RUNTIME_ENTRY(Name, Parameters)                                                                            \
  extern "C" __attribute__((weak, visibility("default"))) hipError_t Name Parameters {                                 \
    XELRT_FAKE_ENTER(hipError_t);                                                                                      \
    return hipErrorNotSupported;                                                                                       \
  }
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPRuntimeEntries.def"
