//===- TAVRIK/lib/Driver/DeviceContext/CPU/CpuDevice.cpp - The host as a device -===//
#include "TAVRIK/lib/Driver/DeviceContext/CPU/CpuDevice.h"

#include "TAVRIK/lib/Driver/DeviceContext/CPU/CpuDeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverVersion.h"
#include "platform/corvel/CorvelRuntime.h"
#include "runtime/Support.h"

#include "llvm/ADT/StringRef.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

namespace Q::Driver {

// Presents the host processor as a device: get hands out one shared instance, chunk memory comes
// from the runtime's allocator, and memory figures come from the operating system. Work itself
// runs in the contexts made by createContext, each holding a reference to the device. Questions
// that only concern accelerators get fixed answers such as zero or success, or an error for the
// PCI address. The options built first combine constants with two environment variables and
// configure the runtime device behind a context.
Corvel::CPUDeviceOptions makeCPUDeviceOptions() {
  Corvel::CPUDeviceOptions options;
  options.numWorkers = 0;
  options.numBlockingWorkers = 0;
  options.pinnedCore = -1;
  options.enableWorkStealing = 1;
  options.busyWaitMicros = 200;
  if (const char *text = std::getenv("VORLANT_THREAD_BUSY_WAIT_US")) {
    int64_t micros;
    // getAsInteger returns true on failure, so text such as "50us" keeps the 200 set above.
    if (!llvm::StringRef(text).getAsInteger(10, micros))
      options.busyWaitMicros = micros;
  }
  const char *affinity = std::getenv("VORLANT_ENABLE_AFFINITY");
  // The null test comes first because strlen must not be given an unset variable.
  options.enableAffinity = affinity && parseBoolString(affinity, std::strlen(affinity)) ? 1 : 0;
  options.threadNamePrefix = "Qvoz Thread";
  return options;
}

CpuDevice::CpuDevice() : Device("cpu", "cpu", 0, 0, 0, 16) {}

// Done here and not left to the base class: once this destructor has finished, virtual calls such
// as chunkFree no longer reach this class.
CpuDevice::~CpuDevice() { destroyMemoryManager(); }

Result<RCRef<CpuDevice>> CpuDevice::get(int32_t id) {
  if (id != 0)
    return XELRT_DRIVER_ERROR(CpuDeviceContextSource, "get", "CPU device only supports id == 0.");
  // One reference is kept for the life of the process.
  static CpuDevice *const instance = new CpuDevice();
  // share adds a reference for the caller; adopt would give away the one that keeps the instance
  // alive.
  return RCRef<CpuDevice>::share(instance);
}

Result<int32_t> CpuDevice::getApiVersion() { return 0; }

Result<const DriverVersion *> CpuDevice::getDriverVersion() {
  // Built once and never freed, so the returned pointer stays valid and callers do not own it.
  static const DriverVersion *const version = new DriverVersion("0.0.0");
  return version;
}

Result<void> CpuDevice::isCompatible() { return Result<void>::success(); }
Result<void> CpuDevice::checkHealth() { return Result<void>::success(); }
Result<int32_t> CpuDevice::computeCapability() { return 0; }
// Refuses every peer, this device included.
Result<bool> CpuDevice::canAccess(Device &) { return false; }
Result<int32_t> CpuDevice::getAttribute(DeviceAttribute) { return 0; }

Result<std::string> CpuDevice::getPciBusId() {
  return XELRT_DRIVER_ERROR(CpuDeviceContextSource, "getPciBusId", "PCI bus address not available for CPU devices");
}

int32_t CpuDevice::deviceCount() { return 1; }

// The address is written only on success. The host flag is ignored, as all memory here is host
// memory.
Result<void> CpuDevice::chunkAlloc(uint64_t *address, uint64_t byteSize, bool) {
  void *block = Corvel::TCMallocGlobals::tc_new(1, byteSize);
  // A null block handed on as address 0 would become a chunk the memory
  // manager carves buffers from.
  if (!block)
    return XELRT_DRIVER_ERROR(CpuDeviceContextSource, "chunkAlloc", "Memory allocation failed");
  *address = reinterpret_cast<uint64_t>(block);
  return Result<void>::success();
}

Result<void> CpuDevice::chunkFree(uint64_t address, bool) {
  // Expects an address from chunkAlloc, since allocation and release must use the same allocator.
  Corvel::TCMallocGlobals::tc_delete(reinterpret_cast<void *>(address));
  return Result<void>::success();
}

namespace {
/// sysconf(\p name), judged by errno: -1 alone also means "no limit".
Result<uint64_t> getSystemValue(int name) {
  // sysconf leaves errno alone on success, so an older error would otherwise be reported as its
  // failure.
  errno = 0;
  long value = sysconf(name);
  if (errno != 0)
    return XELRT_DRIVER_ERROR(CpuDeviceContextSource, "getSystemValue", std::strerror(errno));
  return uint64_t(value);
}
} // namespace

Result<MemoryInfo> CpuDevice::getMemoryInfo() {
  Result<uint64_t> pages = getSystemValue(_SC_PHYS_PAGES);
  if (!pages)
    return pages.takeError();
  Result<uint64_t> pageSize = getSystemValue(_SC_PAGESIZE);
  if (!pageSize)
    return pageSize.takeError();
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0)
    return XELRT_DRIVER_ERROR(CpuDeviceContextSource, "getMemoryInfo", "Failed to get current memory usage via rusage");
  uint64_t total = *pages * *pageSize;
  // Linux gives ru_maxrss in kilobytes, hence the factor. It is a peak, so freeing memory does not
  // raise the free figure again.
  uint64_t used = uint64_t(usage.ru_maxrss) * 1024;
  // The comparison keeps the unsigned subtraction from wrapping to a huge value.
  return MemoryInfo{total, used < total ? total - used : 0};
}

Result<RCRef<DeviceContext>> CpuDevice::createContext() {
  // adopt takes over the new context's initial reference, while share adds one to this device,
  // which therefore outlives the context.
  return RCRef<DeviceContext>::adopt(new CpuDeviceContext(RCRef<Device>::share(this)));
}

Result<uint64_t> CpuDevice::getCurrentDriverContext() { return 0; }
Result<void> CpuDevice::setCurrentDriverContext(uint64_t) { return Result<void>::success(); }
// Device type 1 is the CPU in DLPack; the host flag makes no difference.
DLPackDevice CpuDevice::dlDevice(bool) { return {1, 0}; }

} // namespace Q::Driver
