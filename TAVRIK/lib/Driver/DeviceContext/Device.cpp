//===- TAVRIK/lib/Driver/DeviceContext/Device.cpp - Compute devices --------===//
#include "TAVRIK/lib/Driver/DeviceContext/Device.h"

#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManager.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerFactory.h"

namespace Q::Driver {

// Callers outside the library reach the count through base pointers.
static_assert(sizeof(RefCounted) == 4);

namespace {
constexpr const char *VmmUnsupported = "Virtual Memory Management (VMM) is not supported on this device";
}

Device::Device(llvm::StringRef api, llvm::StringRef name, int32_t id, uint64_t totalMemory, uint64_t freeMemory,
               uint64_t alignment)
    : displayName(name.str()), ordinal(id), apiName(api), totalMemory(totalMemory), freeMemory(freeMemory),
      alignment(alignment) {
  // The derived part does not exist while this runs, so the factory may keep the reference but
  // must not call pure virtual operations such as chunkAlloc yet.
  hostMemoryManager = createHostMemoryManager(*this, alignment);
}

Device::~Device() {
  // Left to member destruction, the cached modules would be released after this body, when both
  // memory managers are already gone.
  clearModuleCache();
  // Chunks still held were given back by destroyMemoryManager, or stay
  // with the device's own teardown: chunkFree cannot be called from here.
  hostMemoryManager.reset();
  deviceMemoryManager.reset();
}

Result<const char *> Device::archName() {
  return makeErrorMessage("Not implemented for device: " + llvm::Twine(displayName));
}

bool Device::supportsMulticast() { return false; }

// Plain byte addition with no range check: 4096 and 256 give 4352. DeviceBuffer::createSubBuffer
// checks the range before it calls this.
Result<uint64_t> Device::offsetPointer(uint64_t address, uint64_t offset) { return address + offset; }

// A device that overrides this to return true must override the vmm operations below as well,
// since each default fails with VmmUnsupported.
bool Device::supportsVmm() { return false; }
bool Device::prefersVmm() { return false; }
Result<uint64_t> Device::vmmGranularity() { return Result<uint64_t>::error(VmmUnsupported); }
Result<uint64_t> Device::vmmAddressReserve(uint64_t) { return Result<uint64_t>::error(VmmUnsupported); }
Result<void> Device::vmmAddressFree(uint64_t, uint64_t) { return Result<void>::error(VmmUnsupported); }
Result<uint64_t> Device::vmmCreate(uint64_t) { return Result<uint64_t>::error(VmmUnsupported); }
Result<void> Device::vmmRelease(uint64_t) { return Result<void>::error(VmmUnsupported); }
Result<void> Device::vmmMapAndSetAccess(uint64_t, uint64_t, uint64_t) { return Result<void>::error(VmmUnsupported); }
Result<void> Device::vmmUnmap(uint64_t, uint64_t) { return Result<void>::error(VmmUnsupported); }

Result<uint64_t> Device::maxSingleAllocationSize() {
  Result<MemoryInfo> info = getMemoryInfo();
  if (!info)
    return XELRT_DRIVER_ERROR(DeviceContextSource, "maxSingleAllocationSize", info.errorText());
  // The total, not the free amount, so this is an upper bound: with 8 GiB in total and 2 GiB free
  // it returns 8 GiB.
  return info->total;
}

// Succeeds with zeros instead of failing, so callers need no special case for devices without
// graph memory figures.
Result<MemoryInfo> Device::getGraphMemoryInfo() { return MemoryInfo{0, 0}; }

Result<void> Device::enablePeerAccessImpl(Device &) {
  return XELRT_DRIVER_ERROR(DeviceContextSource, "enablePeerAccessImpl", "Peer access not implemented");
}

uint64_t Device::allocationAlignment() { return getDeviceMemoryManager(*this).alignment(); }

// Needs the derived object still alive, because chunkFree is pure virtual here. The device manager
// is deleted, while the host one is only emptied and goes in ~Device.
void Device::destroyMemoryManager() {
  // Null when nothing has used the device manager yet, as it is made on first use.
  if (deviceMemoryManager) {
    deviceMemoryManager->releaseAllChunks();
    deviceMemoryManager.reset();
  }
  // Pinned host chunks go back here too, while the device can still free
  // them.
  if (hostMemoryManager)
    hostMemoryManager->releaseAllChunks();
}

} // namespace Q::Driver
