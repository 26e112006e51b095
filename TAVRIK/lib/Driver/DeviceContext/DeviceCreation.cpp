//===- TAVRIK/lib/Driver/DeviceContext/DeviceCreation.cpp - Devices by API name -===//
//
// The entry points through which a host reaches a device: the back end for an
// API name and ordinal, device counts, contexts (cached for the life of the
// process or not), and a few process-wide queries.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/DeviceCreation.h"

#include "TAVRIK/lib/Driver/DeviceContext/CompilationDevice.h"
#include "TAVRIK/lib/Driver/DeviceContext/Device.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceBackends.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"
#include "platform/corvel/CorvelRuntime.h"
#include "platform/plugins/DevicePlugins.h"

#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringMap.h"

#include <mutex>

namespace Q::Driver {

namespace {

/// A compile-only device for the runtime's virtual API and architecture.
Result<RCRef<Device>> createVirtualDevice(int id) {
  std::string api = Corvel::getVirtualDeviceAPI();
  std::string arch = Corvel::getVirtualDeviceTargetArch();
  if (api.empty())
    return Result<RCRef<Device>>::error(
        "Virtual device API not set. Call setVirtualDeviceAPI() with target API (e.g., 'cuda', 'hip', 'metal') "
        "before creating virtual devices.");
  if (arch.empty())
    return Result<RCRef<Device>>::error(
        "Virtual device target architecture not set. Call setVirtualDeviceTargetArch() with target GPU "
        "architecture (e.g., 'sm_80', 'sm_90') before creating virtual devices.");
  Result<std::unique_ptr<CompilationDevice>> compiler = CompilationDevice::create(api, arch);
  if (!compiler)
    return compiler.takeError();
  return makeVirtualDevice(id, "VirtualGPU-" + std::to_string(id), compiler.takeValue());
}

/// The names for which virtual-device mode makes compile-only devices.
bool isVirtualApi(llvm::StringRef api) {
  const DeviceBackend *backend = findDeviceBackend(api);
  return api == AnyGpuApi || (backend && backend->searchedAsGpu);
}

/// The rows that answer for \p api ahead of the plug-ins: every GPU row for
/// AnyGpuApi, else the name's own row unless plug-ins come first for it.
llvm::SmallVector<const DeviceBackend *, 4> backendsBeforePlugins(llvm::StringRef api) {
  llvm::SmallVector<const DeviceBackend *, 4> rows;
  if (api == AnyGpuApi) {
    for (const DeviceBackend &backend : deviceBackends())
      if (backend.searchedAsGpu)
        rows.push_back(&backend);
  } else if (const DeviceBackend *backend = findDeviceBackend(api); backend && !backend->pluginsFirst) {
    rows.push_back(backend);
  }
  return rows;
}

/// The name's own row when the plug-ins come before it.
const DeviceBackend *backendAfterPlugins(llvm::StringRef api) {
  const DeviceBackend *backend = findDeviceBackend(api);
  return backend && backend->pluginsFirst ? backend : nullptr;
}

} // namespace

Result<RCRef<Device>> Device::create(llvm::StringRef api, int id) {
  if (Corvel::isVirtualDeviceMode() && isVirtualApi(api))
    return createVirtualDevice(id);

  if (id < 0)
    return XELRT_DRIVER_ERROR(DeviceContextSource, "create", "Device id must be positive. Got " + llvm::Twine(id));
  int32_t count = numberOfDevices(api);
  if (count != 0 && id >= count)
    return XELRT_DRIVER_ERROR(DeviceContextSource, "create",
                              "Device(api: " + api + ", id: " + llvm::Twine(id) +
                                  ") is not available. Maximum number of supported devices is " + llvm::Twine(count) +
                                  ".");

  // A back end's own name takes its answer; "gpu" goes on past each GPU
  // back end that has no device, keeping why for the final text.
  bool isGpu = api == AnyGpuApi;
  std::string noGpuText = "No supported \"gpu\" device available.";
  for (const DeviceBackend *backend : backendsBeforePlugins(api)) {
    std::string information; // stays empty for a back end without devices
    if (backend->createDevice) {
      Result<RCRef<Device>> device = backend->createDevice(id);
      if (device || !isGpu)
        return device;
      information = device.errorText();
    }
    if (isGpu)
      noGpuText += ("\n  " + backend->gpuInformationLabel + information).str();
  }

  // "gpu" after its back ends, names whose plug-ins come first, and every
  // name without a row: a plug-in.
  Plugin::ensurePluginsLoaded();
  if (Plugin::hasPluginForApi(api)) {
    Result<RCRef<Device>> device = Plugin::getDevice(api, id, -1);
    if (device || !isGpu)
      return device;
  }

  if (const DeviceBackend *backend = backendAfterPlugins(api); backend && backend->createDevice)
    return backend->createDevice(id);
  if (isGpu)
    return makeErrorMessage(noGpuText);
  return makeErrorMessage("Unsupported device api: \"" + api + "\"");
}

int32_t Device::numberOfDevices(llvm::StringRef api) {
  int32_t virtualCount = Corvel::getVirtualDeviceCount();
  if (virtualCount >= 1 && api == AnyGpuApi)
    return virtualCount;

  // The first back end that can be reached answers, even with 0.
  for (const DeviceBackend *backend : backendsBeforePlugins(api))
    if (backend->deviceCount)
      if (Result<int32_t> count = backend->deviceCount())
        return *count;

  Plugin::ensurePluginsLoaded();
  if (int32_t count = Plugin::deviceCount(api); count > 0)
    return count;
  if (const DeviceBackend *backend = backendAfterPlugins(api); backend && backend->deviceCount)
    if (Result<int32_t> count = backend->deviceCount())
      return *count;
  return 0;
}

namespace {
/// The device of \p api and \p id, once it says it can run here.
Result<RCRef<Device>> createCompatibleDevice(llvm::StringRef api, int id) {
  Result<RCRef<Device>> device = Device::create(api, id);
  if (!device)
    return device;
  if (Result<void> compatible = (*device)->isCompatible(); !compatible)
    return compatible.takeError();
  return device;
}
} // namespace

Result<RCRef<DeviceContext>> DeviceContext::create(llvm::StringRef api, int id) {
  Result<RCRef<Device>> device = createCompatibleDevice(api, id);
  if (!device)
    return device.takeError();
  return (*device)->createContext();
}

namespace {
/// The contexts of getOrCreate under "<api>[<id>]". Each holds the reference
/// of its creation for the life of the process: contexts are never released,
/// so none is torn down while the process exits. The cache itself is never
/// destroyed either, which keeps the contexts reachable to leak checkers and
/// safe for a thread that still asks during exit.
struct DeviceContextCache {
  std::mutex mutex;
  llvm::StringMap<DeviceContext *> contexts;
};
DeviceContextCache &deviceContextCache() {
  static DeviceContextCache *cache = new DeviceContextCache;
  return *cache;
}
} // namespace

Result<RCRef<DeviceContext>> DeviceContext::getOrCreate(llvm::StringRef api, int id) {
  Result<RCRef<Device>> device = createCompatibleDevice(api, id);
  if (!device)
    return device.takeError();
  // The created device's API: "gpu" and "cuda" share "cuda[0]".
  std::string key = ((*device)->api() + "[" + llvm::Twine(id) + "]").str();

  DeviceContextCache &cache = deviceContextCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (DeviceContext *cached = cache.contexts.lookup(key))
    return RCRef<DeviceContext>::share(cached);
  Result<RCRef<DeviceContext>> created = (*device)->createContext();
  if (!created)
    return created;
  DeviceContext *context = created.takeValue().release();
  cache.contexts[key] = context;
  return RCRef<DeviceContext>::share(context);
}

uint64_t Device::preferredAlignment(llvm::StringRef api) {
  if (api == AnyGpuApi)
    return 256;
  Result<RCRef<Device>> device = create(api, 0);
  if (!device)
    return 16;
  return (*device)->allocationAlignment();
}

uint64_t getPreferredAlignment(std::string api) { return Device::preferredAlignment(api); }

std::string Device::getAcceleratorArchOrEmpty() {
  static const std::string arch = []() -> std::string {
    std::string virtualArch = Corvel::getVirtualDeviceTargetArch();
    if (!virtualArch.empty()) {
      std::string api = Corvel::getVirtualDeviceAPI();
      const DeviceBackend *backend = findDeviceBackend(api);
      std::string vendor = backend && !backend->vendor.empty() ? backend->vendor.str() : api;
      return vendor + ":" + virtualArch;
    }
    for (const DeviceBackend &backend : deviceBackends())
      if (backend.searchedAsGpu && backend.firstArchitecture)
        if (Result<std::string> arch = backend.firstArchitecture())
          return (backend.vendor + ":" + *arch).str();
    Plugin::ensurePluginsLoaded();
    if (Result<std::pair<std::string, std::string>> plugin = Plugin::getArchFromPlugins())
      return plugin->first + ":" + plugin->second;
    return std::string();
  }();
  return arch;
}

namespace {
struct VirtualCpuTarget {
  std::mutex mutex;
  std::string name;
};
VirtualCpuTarget &virtualCpuTarget() {
  static VirtualCpuTarget *target = new VirtualCpuTarget; // outlives static destructors
  return *target;
}
} // namespace

void setVirtualCpuTarget(const char *name) {
  VirtualCpuTarget &target = virtualCpuTarget();
  std::lock_guard<std::mutex> lock(target.mutex);
  target.name = name ? name : "";
}

std::string getVirtualCpuTarget() {
  VirtualCpuTarget &target = virtualCpuTarget();
  std::lock_guard<std::mutex> lock(target.mutex);
  return target.name;
}

} // namespace Q::Driver
