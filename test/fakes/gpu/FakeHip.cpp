//===- test/fakes/gpu/FakeHip.cpp - The simulated HIP runtime -===//
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPRuntimeTypes.h"
#include "test/fakes/gpu/FakeGpuMachine.h"

#include <atomic>
#include <cstring>

using namespace Q::Driver;
namespace Fake = Q::Testing::FakeGpu;

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::atomic<bool> initialised{false};

const char *errorName(hipError_t error) {
  switch (error) {
  case hipSuccess:
    return "hipSuccess";
  case hipErrorInvalidValue:
    return "hipErrorInvalidValue";
  case hipErrorNoDevice:
    return "hipErrorNoDevice";
  case hipErrorNotSupported:
    return "hipErrorNotSupported";
  default:
    return nullptr;
  }
}
const char *errorString(hipError_t error) {
  switch (error) {
  case hipSuccess:
    return "no error";
  case hipErrorInvalidValue:
    return "invalid argument";
  case hipErrorNoDevice:
    return "no ROCm-capable device is detected";
  case hipErrorNotSupported:
    return "operation not supported";
  default:
    return nullptr;
  }
}
} // namespace

FAKE_EXPORT hipError_t hipInit(unsigned flags) {
  XELRT_FAKE_ENTER(hipError_t);
  if (flags != 0)
    return hipErrorInvalidValue;
  if (Fake::machine().amd.empty())
    return hipErrorNoDevice;
  initialised = true;
  return hipSuccess;
}

FAKE_EXPORT hipError_t hipDrvGetErrorName(hipError_t error, const char **text) {
  XELRT_FAKE_ENTER(hipError_t);
  *text = errorName(error);
  return *text ? hipSuccess : hipErrorInvalidValue;
}

FAKE_EXPORT hipError_t hipDrvGetErrorString(hipError_t error, const char **text) {
  XELRT_FAKE_ENTER(hipError_t);
  *text = errorString(error);
  return *text ? hipSuccess : hipErrorInvalidValue;
}

FAKE_EXPORT hipError_t hipDriverGetVersion(int *version) {
  XELRT_FAKE_ENTER(hipError_t);
  *version = Fake::machine().hipVersion;
  return hipSuccess;
}

FAKE_EXPORT hipError_t hipGetDeviceCount(int *count) {
  XELRT_FAKE_ENTER(hipError_t);
  if (!initialised)
    return hipErrorNoDevice;
  *count = static_cast<int>(Fake::machine().amd.size());
  return hipSuccess;
}

FAKE_EXPORT hipError_t hipDeviceGetName(char *name, int length, hipDevice_t device) {
  XELRT_FAKE_ENTER(hipError_t);
  Fake::Machine machine = Fake::machine();
  if (device < 0 || static_cast<size_t>(device) >= machine.amd.size() || !name || length <= 0)
    return hipErrorInvalidValue;
  std::strncpy(name, machine.amd[device].name.c_str(), static_cast<size_t>(length) - 1);
  name[length - 1] = '\0';
  return hipSuccess;
}
