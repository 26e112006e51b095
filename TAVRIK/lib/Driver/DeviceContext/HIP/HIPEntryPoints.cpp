//===- TAVRIK/lib/Driver/DeviceContext/HIP/HIPEntryPoints.cpp - HIP entries -===//
//
// The HIP back end's answers to the shared driver code: the device count
// from the HIP runtime. HIP devices and their architecture names are not
// built yet: asking for one reports why after the runtime has been reached.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/GPUEntryPoints.h"

#include "TAVRIK/lib/Driver/DeviceContext/Device.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPRuntimeApi.h"

#include <algorithm>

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
      errorText = ErrorText(makeHipCallError(__LINE__, "operator()", status)).message();
      return;
    }
    count = runtimeCount;
  }
  int32_t count = -1;
  std::string errorText;
};

Result<const HipRuntimeApi *> requireHipRuntime(const char *function) {
  Result<const HipRuntimeApi *> api = getHipRuntimeApi();
  if (!api)
    return XELRT_DRIVER_ERROR(HIPDeviceContextSource, function, api.errorText());
  return api;
}
} // namespace

Result<int32_t> getHIPDeviceCount() {
  static const HipDeviceCount *kept = new HipDeviceCount;
  if (kept->count < 0)
    return makeErrorMessage(kept->errorText);
  if (std::optional<std::string> visible = readEnvironment("HIP_VISIBLE_DEVICES")) {
    llvm::StringRef list(*visible);
    int32_t entries = list.empty() ? 0 : static_cast<int32_t>(list.count(',')) + 1;
    return std::min(kept->count, entries);
  }
  return kept->count;
}

Result<RCRef<Device>> createHIPDevice(int32_t) {
  Result<int32_t> count = getHIPDeviceCount();
  if (!count)
    return XELRT_DRIVER_ERROR(HIPDeviceContextSource, "get", count.errorText());
  return XELRT_DRIVER_ERROR(HIPDeviceContextSource, "get",
                            "HIP devices are not available in this build of the library");
}

Result<std::string> getHIPArchName(int32_t) {
  Result<const HipRuntimeApi *> api = requireHipRuntime("getArchName");
  if (!api)
    return api.takeError();
  return XELRT_DRIVER_ERROR(HIPDeviceContextSource, "getArchName",
                            "HIP architecture names are not available in this build of the library");
}

} // namespace Q::Driver
