//===- TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerFactory.cpp - A device's managers -===//
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerFactory.h"

#include "TAVRIK/lib/Driver/DeviceContext/Device.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverConfig.h"
#include "runtime/Support.h"

#include <cstdio>

namespace Q::Driver {

namespace {
/// A device seen as the source of its managers' chunks.
class DeviceChunkSource final : public ChunkSource {
public:
  explicit DeviceChunkSource(Device &device) : device(device) {}
  llvm::StringRef api() const override { return device.api(); }
  int32_t id() const override { return device.id(); }
  // The device reports the new address through an out parameter. This wrapper turns that into a
  // result, so the address is read only after the call succeeded and a failure passes the device's
  // own error on.
  Result<uint64_t> chunkAlloc(uint64_t byteSize, bool isHost) override {
    uint64_t address = 0;
    Result<void> r = device.chunkAlloc(&address, byteSize, isHost);
    if (!r)
      return r.takeError();
    return address;
  }
  Result<void> chunkFree(uint64_t address, bool isHost) override { return device.chunkFree(address, isHost); }
  Result<MemoryInfo> getMemoryInfo() override { return device.getMemoryInfo(); }
  Result<uint64_t> vmmAddressReserve(uint64_t byteSize) override { return device.vmmAddressReserve(byteSize); }
  Result<void> vmmAddressFree(uint64_t address, uint64_t byteSize) override {
    return device.vmmAddressFree(address, byteSize);
  }
  Result<uint64_t> vmmCreate(uint64_t byteSize) override { return device.vmmCreate(byteSize); }
  Result<void> vmmRelease(uint64_t handle) override { return device.vmmRelease(handle); }
  Result<void> vmmMapAndSetAccess(uint64_t address, uint64_t byteSize, uint64_t handle) override {
    return device.vmmMapAndSetAccess(address, byteSize, handle);
  }
  Result<void> vmmUnmap(uint64_t address, uint64_t byteSize) override { return device.vmmUnmap(address, byteSize); }

private:
  Device &device; // the device owns the manager that owns this
};

// Tells a key that is not set from one set to 0: the default of 0 is dropped when notSet comes
// back true. An unset key gives nullopt, which leaves the choice to the sizing code, while an
// explicit 0 reaches it as 0.
std::optional<int64_t> readInt(llvm::StringRef key) {
  bool notSet = false;
  int64_t value = getDeviceContextInt(key, 0, &notSet);
  if (notSet)
    return std::nullopt;
  return value;
}
} // namespace

DeviceMemoryManagerConfig readDeviceMemoryManagerConfig() {
  DeviceMemoryManagerConfig config;
  config.onlyMode = getDeviceContextFlag("memory_manager_only", false);
  config.size = readInt("memory_manager_size");
  config.sizePercent = readInt("memory_manager_size_percent");
  config.chunkPercent = readInt("memory_manager_chunk_percent");
  // The flag keeps three states. Unset leaves config.vmm empty so that the device's preference
  // decides later; a plain false here would turn that preference off.
  bool vmmNotSet = false;
  bool vmm = getDeviceContextFlag("memory_manager_vmm", false, &vmmNotSet);
  if (!vmmNotSet)
    config.vmm = vmm;
  config.vmmPageMB = readInt("memory_manager_vmm_page_mb");
  return config;
}

HostMemoryManagerConfig readHostMemoryManagerConfig() {
  return HostMemoryManagerConfig{readInt("host_memory_manager_size"), readInt("host_memory_manager_chunk_percent")};
}

MemoryManagerDiagnostics readMemoryManagerDiagnostics() {
  return MemoryManagerDiagnostics{getDeviceContextFlag("memory_manager_log", false),
                                  getDeviceContextFlag("memory_manager_self_check", false)};
}

// Reads the configuration, lets the sizing code decide on budget, chunk and arena, then builds the
// manager from the result. The total is used for the log line alone; the sizing works from the
// free memory.
std::unique_ptr<MemoryManager> createDeviceMemoryManager(Device &device, uint64_t total, uint64_t freeMemory,
                                                         uint64_t alignment) {
  DeviceMemoryFacts facts{device.api(), freeMemory, device.supportsVmm(), device.prefersVmm(), std::nullopt};
  DeviceMemoryManagerConfig config = readDeviceMemoryManagerConfig();
  // A configured value wins over the device's preference, but neither can turn the arena on for a
  // device without support. With the key unset and prefersVmm true, the granularity is asked for;
  // with the key set to false it is not.
  if (facts.supportsVmm && config.vmm.value_or(facts.prefersVmm)) {
    // A failed query is not an error here: vmmGranularity stays empty and the sizing code receives
    // it that way.
    Result<uint64_t> granularity = device.vmmGranularity();
    if (granularity)
      facts.vmmGranularity = *granularity;
  }
  MemoryManagerSizing sizing = sizeDeviceMemoryManager(config, facts);
  // The warning goes to stderr whether or not the manager's log is on.
  if (!sizing.warning.empty())
    std::fputs(sizing.warning.c_str(), stderr);
  MemoryManagerArena arena;
  // Without the arena, or with a manager sized to nothing, the arena settings keep their defaults.
  if (sizing.vmm && sizing.enabled()) {
    arena.pageSize = sizing.vmmPageSize;
    arena.vaFactor = getDeviceContextInt("memory_manager_vmm_va_factor", 4);
  }
  auto manager = std::make_unique<MemoryManager>(
      std::make_unique<DeviceChunkSource>(device), sizing.budget, sizing.chunk, alignment, MemorySpace::Device,
      sizing.onlyMode ? CacheMissPolicy::Fail : CacheMissPolicy::AllocateDirectly, readMemoryManagerDiagnostics(),
      arena);
  if (manager->logging())
    manager->writeLogLine("initial memInfo(free: " + formatByteSize(freeMemory) + ", total: " + formatByteSize(total) +
                          ")");
  return manager;
}

// Unlike the device manager, this one falls back to direct allocation on a miss whatever the
// configuration says, and it is given no arena settings.
std::unique_ptr<MemoryManager> createHostMemoryManager(Device &device, uint64_t alignment) {
  MemoryManagerSizing sizing = sizeHostMemoryManager(readHostMemoryManagerConfig(), device.api());
  return std::make_unique<MemoryManager>(std::make_unique<DeviceChunkSource>(device), sizing.budget, sizing.chunk,
                                         alignment, MemorySpace::Host, CacheMissPolicy::AllocateDirectly,
                                         readMemoryManagerDiagnostics());
}

MemoryManager &getDeviceMemoryManager(Device &device) {
  // Threads that arrive during the first call wait for it and then see the finished manager. If
  // the creation throws, the flag stays unset and the next call tries again.
  std::call_once(device.deviceMemoryManagerOnce, [&] {
    device.deviceMemoryManager = createDeviceMemoryManager(device, device.totalMemoryAtCreation(),
                                                           device.freeMemoryAtCreation(), device.requestedAlignment());
  });
  return *device.deviceMemoryManager;
}

} // namespace Q::Driver
