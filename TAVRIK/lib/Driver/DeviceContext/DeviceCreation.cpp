//===- TAVRIK/lib/Driver/DeviceContext/DeviceCreation.cpp - Devices by API name -===//
//
// The entry points through which a host reaches a device: the back end for an
// API name and ordinal, device counts, contexts (cached for the life of the
// process or not), and a few process-wide queries.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/DeviceCreation.h"

#include "TAVRIK/lib/Driver/DeviceContext/CPU/CpuDevice.h"
#include "TAVRIK/lib/Driver/DeviceContext/CompilationDevice.h"
#include "TAVRIK/lib/Driver/DeviceContext/Device.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPUEntryPoints.h"
#include "TAVRIK/lib/Driver/DeviceContext/Virtual/VirtualDeviceContext.h"
#include "platform/corvel/CorvelRuntime.h"
#include "platform/plugins/DevicePlugins.h"

#include "llvm/ADT/StringMap.h"

#include <cstdio>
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
  return RCRef<Device>::adopt(new VirtualDevice(id, "VirtualGPU-" + std::to_string(id), compiler.takeValue()));
}

bool isVirtualApi(llvm::StringRef api) { return api == "metal" || api == "cuda" || api == "gpu" || api == "hip"; }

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

  bool isGpu = api == "gpu";
  std::string cudaInformation, hipInformation, metalInformation;
  if (api == "cuda" || isGpu) {
    Result<RCRef<Device>> device = createCUDADevice(id);
    if (device || !isGpu)
      return device;
    cudaInformation = device.errorText();
  }
  if (api == "hip" || isGpu) {
    Result<RCRef<Device>> device = createHIPDevice(id);
    if (device) {
      // HIP's runtime prints from its own threads; unbuffered output keeps
      // the host's lines and those in order.
      std::setbuf(stdout, nullptr);
      return device;
    }
    if (!isGpu)
      return device;
    hipInformation = device.errorText();
  }

  // "gpu" after both back ends, "cpu" and every other name: a plug-in first.
  Plugin::ensurePluginsLoaded();
  if (Plugin::hasPluginForApi(api)) {
    Result<RCRef<Device>> device = Plugin::getDevice(api, id, -1);
    if (device || !isGpu)
      return device;
  }

  if (api == "cpu") {
    Result<RCRef<CpuDevice>> cpu = CpuDevice::get(id);
    if (!cpu)
      return cpu.takeError();
    return RCRef<Device>(cpu.takeValue());
  }
  if (isGpu)
    return makeErrorMessage("No supported \"gpu\" device available.\n  CUDA information: " + cudaInformation +
                            "\n  HIP information:  " + hipInformation + "\n  Metal information: " + metalInformation);
  return makeErrorMessage("Unsupported device api: \"" + api + "\"");
}

int32_t Device::numberOfDevices(llvm::StringRef api) {
  int32_t virtualCount = Corvel::getVirtualDeviceCount();
  if (virtualCount >= 1 && api == "gpu")
    return virtualCount;

  if (api == "gpu") {
    if (Result<int32_t> count = getCUDADeviceCount())
      return *count;
    if (Result<int32_t> count = getHIPDeviceCount())
      return *count;
  } else if (api == "cuda") {
    if (Result<int32_t> count = getCUDADeviceCount())
      return *count;
  } else if (api == "hip") {
    if (Result<int32_t> count = getHIPDeviceCount())
      return *count;
  }

  Plugin::ensurePluginsLoaded();
  if (int32_t count = Plugin::deviceCount(api); count > 0)
    return count;
  if (api == "cpu") {
    Result<RCRef<CpuDevice>> cpu = CpuDevice::get(0);
    return cpu ? (*cpu)->deviceCount() : 0;
  }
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
  if (api == "gpu")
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
      std::string vendor = api == "cuda" ? "nvidia" : api == "hip" ? "amdgpu" : api;
      return vendor + ":" + virtualArch;
    }
    if (Result<std::string> cuda = getFirstCUDAArchName())
      return "nvidia:" + *cuda;
    if (Result<std::string> hip = getHIPArchName(0))
      return "amdgpu:" + *hip;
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
