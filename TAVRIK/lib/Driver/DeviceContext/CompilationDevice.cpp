//===- TAVRIK/lib/Driver/DeviceContext/CompilationDevice.cpp - Compile-only targets -===//
#include "TAVRIK/lib/Driver/DeviceContext/CompilationDevice.h"

#include "TAVRIK/lib/Driver/DeviceContext/DeviceBackends.h"
#include "platform/plugins/DevicePlugins.h"

namespace Q::Driver {

CompilationDevice::~CompilationDevice() = default;

Result<std::unique_ptr<CompilationDevice>> CompilationDevice::create(llvm::StringRef api, llvm::StringRef arch) {
  using Owned = std::unique_ptr<CompilationDevice>;
  if (const DeviceBackend *backend = findDeviceBackend(api); backend && backend->createCompilationDevice)
    return backend->createCompilationDevice(arch);
  Plugin::ensurePluginsLoaded();
  Result<Owned> device = Plugin::getCompilationDevice(api, arch);
  if (device && *device)
    return device;
  // The plug-ins' own reasons are not passed on: to the caller the API is
  // simply unknown.
  return makeErrorMessage("Unknown virtual device API: " + api);
}

} // namespace Q::Driver
