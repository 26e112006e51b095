//===- TAVRIK/lib/Driver/DeviceContext/HIP/HIPEntryPoints.cpp - HIP entries -===//
//
// The HIP back end's answers to the shared driver code: the device count
// from the HIP runtime, the devices, and the architecture names.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPUEntryPoints.h"

#include "TAVRIK/lib/Driver/DeviceContext/Device.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPUDeviceSlots.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDevice.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPRuntimeApi.h"

namespace Q::Driver {

namespace {
/// The runtime's device count, or the reason there is none, kept for the
/// process.
struct HipDeviceCount {
  HipDeviceCount() {
    Result<const HipRuntimeApi *> api = getHipRuntimeApi();
    if (!api) {
      errorText = ErrorText(XELRT_DRIVER_ERROR(HIPDeviceContextSource, "operator()", api.errorText())).message();
      return;
    }
    int runtimeCount = 0;
    if (hipError_t status = (*api)->hipGetDeviceCount(&runtimeCount); status != hipSuccess) {
      errorText = ErrorText(XELRT_HIP_CALL_ERROR("operator()", status)).message();
      return;
    }
    count = std::max(runtimeCount, 0);
  }
  int32_t count = -1;
  std::string errorText;
};
} // namespace

Result<int32_t> getHIPDeviceCount() {
  static const HipDeviceCount *kept = new HipDeviceCount;
  if (kept->count < 0)
    return makeErrorMessage(kept->errorText);
  return capByVisibleDevices(kept->count, "HIP_VISIBLE_DEVICES");
}

Result<RCRef<Device>> createHIPDevice(int32_t id) {
  Result<HIPDevice *> device = HIPDevice::create(id);
  if (!device)
    return device.takeError();
  return RCRef<Device>::share(*device);
}

Result<std::string> getHIPArchName(int32_t ordinal) { return HIPDevice::getArchName(ordinal); }

} // namespace Q::Driver
