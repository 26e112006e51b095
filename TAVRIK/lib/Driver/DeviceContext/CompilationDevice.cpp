//===- TAVRIK/lib/Driver/DeviceContext/CompilationDevice.cpp - Compile-only targets -===//
#include "TAVRIK/lib/Driver/DeviceContext/CompilationDevice.h"

#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPUEntryPoints.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPCompilationDevice.h"
#include "platform/plugins/DevicePlugins.h"

namespace Q::Driver {

// Picks the compile-only device for an API name. create settles "hip", "metal" and "cuda" itself
// and asks the device plug-ins only about other names, so a plug-in cannot take over one of those
// three. The caller receives sole ownership of the device, or an error text.
CompilationDevice::~CompilationDevice() = default;

Result<std::unique_ptr<CompilationDevice>> CompilationDevice::create(llvm::StringRef api, llvm::StringRef arch) {
  using Owned = std::unique_ptr<CompilationDevice>;
  if (api == "hip")
    return Owned(new HIPCompilationDevice(arch));
  if (api == "metal")
    return Result<Owned>::error(
        "Metal virtual device mode not yet implemented. Only CUDA is currently supported in compile-only mode.");
  if (api == "cuda") {
    Result<Owned> device = createCUDACompilationDevice(arch);
    if (!device)
      return makeErrorMessage("Failed to create CUDA compilation device for virtual mode: " +
                              llvm::Twine(device.errorText()));
    return device;
  }
  Plugin::ensurePluginsLoaded();
  Result<Owned> device = Plugin::getCompilationDevice(api, arch);
  // A lookup may succeed and still hold a null pointer, so both are tested; either case ends in
  // the error below.
  if (device && *device)
    return device;
  // The plug-ins' own reasons are not passed on: to the caller the API is
  // simply unknown.
  return makeErrorMessage("Unknown virtual device API: " + api);
}

} // namespace Q::Driver
