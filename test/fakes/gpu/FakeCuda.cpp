//===- test/fakes/gpu/FakeCuda.cpp - The simulated CUDA driver -===//
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADriverTypes.h"
#include "test/fakes/gpu/FakeGpuMachine.h"

#include <atomic>
#include <cstring>

using namespace Q::Driver;
namespace Fake = Q::Testing::FakeGpu;

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::atomic<bool> initialised{false};

struct StatusText {
  CUresult status;
  const char *name;
  const char *description;
};
constexpr StatusText StatusTexts[] = {
    {CUDA_SUCCESS, "CUDA_SUCCESS", "no error"},
    {CUDA_ERROR_INVALID_VALUE, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
    {CUDA_ERROR_OUT_OF_MEMORY, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
    {CUDA_ERROR_NOT_INITIALIZED, "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
    {CUDA_ERROR_NO_DEVICE, "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
    {CUDA_ERROR_INVALID_DEVICE, "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
    {CUDA_ERROR_INVALID_IMAGE, "CUDA_ERROR_INVALID_IMAGE", "device kernel image is invalid"},
    {CUDA_ERROR_INVALID_CONTEXT, "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
    {CUDA_ERROR_INVALID_HANDLE, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
    {CUDA_ERROR_NOT_FOUND, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
    {CUDA_ERROR_NOT_READY, "CUDA_ERROR_NOT_READY", "device not ready"},
    {CUDA_ERROR_NOT_SUPPORTED, "CUDA_ERROR_NOT_SUPPORTED", "operation not supported"},
    {CUDA_ERROR_UNKNOWN, "CUDA_ERROR_UNKNOWN", "unknown error"},
};
const StatusText *findStatus(CUresult status) {
  for (const StatusText &text : StatusTexts)
    if (text.status == status)
      return &text;
  return nullptr;
}
} // namespace

#define REQUIRE_INIT()                                                                                            \
  do {                                                                                                            \
    if (!initialised.load())                                                                                      \
      return CUDA_ERROR_NOT_INITIALIZED;                                                                          \
  } while (false)

FAKE_EXPORT CUresult cuInit(unsigned flags) {
  XELRT_FAKE_ENTER(CUresult);
  if (flags != 0)
    return CUDA_ERROR_INVALID_VALUE;
  if (Fake::machine().nvidia.empty())
    return CUDA_ERROR_NO_DEVICE;
  initialised = true;
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuGetErrorName(CUresult error, const char **text) {
  XELRT_FAKE_ENTER(CUresult);
  const StatusText *known = findStatus(error);
  *text = known ? known->name : nullptr;
  return known ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

FAKE_EXPORT CUresult cuGetErrorString(CUresult error, const char **text) {
  XELRT_FAKE_ENTER(CUresult);
  const StatusText *known = findStatus(error);
  *text = known ? known->description : nullptr;
  return known ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

FAKE_EXPORT CUresult cuDriverGetVersion(int *version) {
  XELRT_FAKE_ENTER(CUresult);
  if (!version)
    return CUDA_ERROR_INVALID_VALUE;
  *version = Fake::machine().cudaVersion; // answered before cuInit, as the driver does
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuDeviceGetCount(int *count) {
  XELRT_FAKE_ENTER(CUresult);
  REQUIRE_INIT();
  *count = static_cast<int>(Fake::machine().nvidia.size());
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuDeviceGet(CUdevice *device, int ordinal) {
  XELRT_FAKE_ENTER(CUresult);
  REQUIRE_INIT();
  if (ordinal < 0 || static_cast<size_t>(ordinal) >= Fake::machine().nvidia.size())
    return CUDA_ERROR_INVALID_DEVICE;
  *device = ordinal;
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuDeviceGetName(char *name, int length, CUdevice device) {
  XELRT_FAKE_ENTER(CUresult);
  REQUIRE_INIT();
  Fake::Machine machine = Fake::machine();
  if (device < 0 || static_cast<size_t>(device) >= machine.nvidia.size())
    return CUDA_ERROR_INVALID_DEVICE;
  if (!name || length <= 0)
    return CUDA_ERROR_INVALID_VALUE;
  std::strncpy(name, machine.nvidia[device].name.c_str(), static_cast<size_t>(length) - 1);
  name[length - 1] = '\0';
  return CUDA_SUCCESS;
}
