//===- TAVRIK/lib/Driver/DeviceContext/CUDA/CUDAEntryPoints.cpp - CUDA entries -===//
//
// The CUDA back end's answers to the shared driver code: the device count
// and first architecture from NVML, the devices, and the PTX compilation
// device.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPUEntryPoints.h"

#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDACompilationDevice.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADevice.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADriverApi.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/NvmlApi.h"
#include "TAVRIK/lib/Driver/DeviceContext/Device.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPUDeviceSlots.h"

#include <algorithm>

namespace Q::Driver {

namespace {
/// The NVML device count, or the reason there is none, kept for the process.
struct NvmlDeviceCount {
  // Ends in one of two states: a count from NVML, or count still -1 with the reason in errorText.
  // A constructor cannot return a Result, so getCUDADeviceCount tells the two apart by the sign.
  NvmlDeviceCount() {
    Result<const NvmlApi *> api = getNvmlApi();
    if (!api) {
      // Only the text is kept, since each later call has to build a fresh error from it.
      errorText = ErrorText(XELRT_DRIVER_ERROR(CUDADeviceContextSource, "operator()", api.errorText())).message();
      return;
    }
    unsigned nvmlCount = 0;
    if ((*api)->nvmlDeviceGetCount_v2(&nvmlCount) != NVML_SUCCESS) {
      errorText =
          ErrorText(XELRT_DRIVER_ERROR(CUDADeviceContextSource, "operator()", "NVML: Unable to get device count"))
              .message();
      return;
    }
    count = static_cast<int32_t>(nvmlCount);
  }
  // A negative start value keeps failure apart from a machine with no GPU, where NVML succeeds
  // with 0 and no error is reported.
  int32_t count = -1;
  std::string errorText;
};
} // namespace

Result<int32_t> getCUDADeviceCount() {
  // Built by the first call and never freed. A failure is kept too, so NVML is not asked again
  // later in the process; the visible-devices cap is applied on each call.
  static const NvmlDeviceCount *kept = new NvmlDeviceCount;
  if (kept->count < 0)
    return makeErrorMessage(kept->errorText);
  return capByVisibleDevices(kept->count, "CUDA_VISIBLE_DEVICES");
}

Result<RCRef<Device>> createCUDADevice(int32_t id) {
  Result<CUDADevice *> device = CUDADevice::create(id);
  if (!device)
    return device.takeError();
  // Shared rather than adopted: the caller gets an additional reference, and the one behind
  // create's pointer is left in place.
  return RCRef<Device>::share(*device);
}

Result<std::string> getFirstCUDAArchName() {
  // Errors carry this name, not the name of the enclosing function.
  constexpr const char *Function = "getFirstArchName";
  // NVML comes first, so when it is unavailable the call fails before the CUDA driver is loaded
  // and initialised.
  Result<const NvmlApi *> api = getNvmlApi();
  if (!api)
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, Function, api.errorText());
  // The first CUDA device's GPU, which with CUDA_VISIBLE_DEVICES set need
  // not be NVML's first.
  Result<const CudaDriverApi *> cuda = getCudaDriverApi();
  if (!cuda)
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, Function, cuda.errorText());
  CUdevice first = 0;
  // Ordinal 0 is CUDA's own numbering. When no device is visible to CUDA this call fails, and the
  // function returns an error instead of a name.
  if ((*cuda)->cuDeviceGet(&first, 0) != CUDA_SUCCESS)
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, Function, "NVML: Unable to get device index");
  // NVML needs its own handle for the same GPU, so the CUDA device is matched to one here. The
  // detail of a failed match is replaced by the fixed message below.
  Result<nvmlDevice_t> found = findNvmlDeviceOf(**cuda, **api, first);
  if (!found)
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, Function, "NVML: Unable to get device index");
  nvmlDevice_t device = *found;
  int major = 0, minor = 0;
  if ((*api)->nvmlDeviceGetCudaComputeCapability(device, &major, &minor) != NVML_SUCCESS)
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, Function, "NVML: Unable to get compute capability");
  // The digits are joined by arithmetic: capability 8.6 gives 8 * 10 + 6 = 86, so "sm_86", and
  // 12.0 gives "sm_120". This relies on the minor number being a single digit.
  return "sm_" + std::to_string(major * 10 + minor);
}

Result<std::unique_ptr<CompilationDevice>> createCUDACompilationDevice(llvm::StringRef arch) {
  return CUDACompilationDevice::create(arch);
}

} // namespace Q::Driver
