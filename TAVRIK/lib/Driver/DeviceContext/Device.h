//===- TAVRIK/lib/Driver/DeviceContext/Device.h - Compute devices -*- C++ -*-===//
//
// A Device is one compute device of an API ("cpu", "cuda", "hip", a plug-in's
// or the virtual one). Callers hold base pointers and call through the table
// of virtual operations, whose order is fixed: it is the binary interface
// between the library and its users. The device owns its memory managers and
// the cache of modules loaded by all its contexts.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_DEVICE_H
#define XELRT_TAVRIK_DRIVER_DEVICE_H

#include "TAVRIK/lib/Driver/DeviceContext/DeviceAttribute.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryInfo.h"
#include "TAVRIK/lib/Driver/DeviceContext/ModuleCacheKey.h"
#include "TAVRIK/lib/Driver/DeviceContext/ModuleFunction.h"
#include "TAVRIK/lib/Driver/DeviceContext/RCRef.h"
#include "runtime/Export.h"
#include "runtime/Result.h"

#include "llvm/ADT/StringRef.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace Q::Driver {

class DeviceContext;
struct DriverVersion;
class MemoryManager;

/// A DLPack device record: {device type, device id}.
struct DLPackDevice {
  int32_t deviceType;
  int32_t deviceId;
};

class XELRT_API Device : public RefCounted {
public:
  virtual ~Device();

  /// The architecture name, owned by the device.
  virtual Result<const char *> archName();
  virtual Result<int32_t> getApiVersion() = 0;
  virtual Result<const DriverVersion *> getDriverVersion() = 0;
  virtual Result<void> isCompatible() = 0;
  virtual Result<void> checkHealth() = 0;
  /// major * 10 + minor; a device without one refuses.
  virtual Result<int32_t> computeCapability() = 0;
  virtual Result<bool> canAccess(Device &peer) = 0;
  virtual Result<int32_t> getAttribute(DeviceAttribute attribute) = 0;
  virtual Result<std::string> getPciBusId() = 0;
  virtual bool supportsMulticast();
  /// Devices of this API.
  virtual int32_t deviceCount() = 0;
  /// Raw allocation for the memory manager; the address is written to
  /// \p address.
  virtual Result<void> chunkAlloc(uint64_t *address, uint64_t byteSize, bool host) = 0;
  virtual Result<void> chunkFree(uint64_t address, bool host) = 0;
  virtual Result<uint64_t> offsetPointer(uint64_t address, uint64_t offset);
  virtual bool supportsVmm();
  /// The default of "device-context.memory_manager_vmm".
  virtual bool prefersVmm();
  virtual Result<uint64_t> vmmGranularity();
  virtual Result<uint64_t> vmmAddressReserve(uint64_t byteSize);
  virtual Result<void> vmmAddressFree(uint64_t address, uint64_t byteSize);
  /// A physical allocation handle.
  virtual Result<uint64_t> vmmCreate(uint64_t byteSize);
  virtual Result<void> vmmRelease(uint64_t handle);
  virtual Result<void> vmmMapAndSetAccess(uint64_t address, uint64_t byteSize, uint64_t handle);
  virtual Result<void> vmmUnmap(uint64_t address, uint64_t byteSize);
  virtual Result<MemoryInfo> getMemoryInfo() = 0;
  virtual Result<uint64_t> maxSingleAllocationSize();
  virtual Result<MemoryInfo> getGraphMemoryInfo();
  virtual Result<RCRef<DeviceContext>> createContext() = 0;
  /// The calling thread's native context handle.
  virtual Result<uint64_t> getCurrentDriverContext() = 0;
  virtual Result<void> setCurrentDriverContext(uint64_t handle) = 0;
  virtual DLPackDevice dlDevice(bool host) = 0;
  virtual Result<void> enablePeerAccessImpl(Device &peer);

  const std::string &name() const { return displayName; }
  int32_t id() const { return ordinal; }
  llvm::StringRef api() const { return apiName; }

  /// The alignment of the device's allocations.
  uint64_t allocationAlignment();

  // Creation and enumeration (DeviceCreation.cpp).

  /// Device \p id of \p api: "cpu", "cuda", "hip", "gpu" (CUDA, then HIP,
  /// then plug-ins) or a plug-in's API; compile-only virtual devices for the
  /// GPU names in the runtime's virtual-device mode.
  static Result<RCRef<Device>> create(llvm::StringRef api, int id);
  /// Devices of \p api; 0 when none can be reached. Never fails.
  static int32_t numberOfDevices(llvm::StringRef api);
  /// The buffer alignment \p api prefers: 256 for "gpu", 16 when no device
  /// of \p api can be made.
  static uint64_t preferredAlignment(llvm::StringRef api);
  /// "<vendor>:<architecture>" of the first accelerator, or empty; computed
  /// once per process.
  static std::string getAcceleratorArchOrEmpty();

  // The figures given at creation, from which the device memory manager is
  // made.
  uint64_t totalMemoryAtCreation() const { return totalMemory; }
  uint64_t freeMemoryAtCreation() const { return freeMemory; }
  uint64_t requestedAlignment() const { return alignment; }

  /// The module cached under \p key with one more reference, or null.
  RCRef<ModuleFunction> lookupModule(const ModuleCacheKeyRef &key);
  /// The module now cached under \p key: one already there wins over
  /// \p module, which the caller then releases.
  RCRef<ModuleFunction> insertModule(const ModuleCacheKey &key, RCRef<ModuleFunction> module);
  void clearModuleCache();

protected:
  /// \p api is not copied: it points at static text or at text that outlives
  /// the device.
  Device(llvm::StringRef api, llvm::StringRef name, int32_t id, uint64_t totalMemory, uint64_t freeMemory,
         uint64_t alignment);

  /// Flushes and deletes the device memory manager, if there is one. The
  /// back ends that allocate through it call this first in their destructor.
  void destroyMemoryManager();

private:
  std::string displayName;
  int32_t ordinal;
  llvm::StringRef apiName;

  // What the device memory manager is made from.
  uint64_t totalMemory;
  uint64_t freeMemory;
  uint64_t alignment;

public:
  // The caching memory managers are made and destroyed by the memory-manager
  // code: the device one on first use (through the flag), the host one with
  // the device. Both are owned by the device.
  std::once_flag deviceMemoryManagerOnce;
  std::unique_ptr<MemoryManager> deviceMemoryManager;
  std::unique_ptr<MemoryManager> hostMemoryManager;

private:
  struct CachedModule {
    ModuleCacheKey key;
    RCRef<ModuleFunction> module;
  };
  std::mutex moduleCacheMutex;
  // Entries under their key's hash: a lookup hashes and compares the
  // caller's key by reference, copying no text.
  std::unordered_multimap<size_t, CachedModule> moduleCache;
};

} // namespace Q::Driver

#endif
