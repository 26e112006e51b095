//===- platform/corvel/CorvelRuntime.cpp - The asynchronous runtime -------===//
#include "platform/corvel/CorvelRuntime.h"

#include "platform/corvel/Profiler.h"
#include "platform/corvel/ThreadPoolExecutor.h"
#include "runtime/AsyncValue.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

namespace Q::Corvel {

namespace {

// Creates CPU devices and keeps the process-wide state around them: the default device pointer,
// the device table and the virtual-device settings, plus a current-device index per thread.
// getOrCreateCPUDevice either builds a device through createDevice or hands out one more reference
// to the process default. A device gets its table index first, because its executor is constructed
// with that index. The default pointer is set under deviceCreationMutex, while the plain getter
// and the clearing function work on the atomic alone.
class MallocAllocator final : public CPUAllocator {
public:
  void *allocate(size_t size, size_t alignment) override {
    if (alignment <= alignof(std::max_align_t))
      return std::malloc(size);
    // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up:
    // 100 bytes at alignment 64 become 128. Both branches give blocks that free accepts, so
    // deallocate need not know the alignment.
    return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  }
  void deallocate(void *address, size_t) override { std::free(address); }
};

std::mutex deviceCreationMutex;
std::atomic<CPUDevice *> globalDevice{nullptr};
thread_local uint8_t currentDeviceIndex = NoCPUDevice;

Detail::CPUDeviceTable *makeTable() { return new Detail::CPUDeviceTable(); }

CPUDevice *createDevice(const CPUDeviceOptions &options) {
  auto *device = new CPUDevice();
  Detail::CPUDeviceTable &table = *Globals::getCPUDeviceTableSingleton(&makeTable);
  device->index = table.acquireIndex(device);
  if (device->index == NoCPUDevice) {
    std::fprintf(stderr, "corvel: no free CPU-device index (255 devices exist)\n");
    std::abort();
  }
  device->allocator = new MallocAllocator();
  // Runs before the executor is constructed, so a profiling context exists by then; startProfiling
  // does nothing when there already is one.
  if (!options.profileFileName.empty()) {
    Profiling::startProfiling();
    device->profileBaseName = options.profileFileName;
  }
  device->executor = new ThreadPoolExecutor(options, device->index);
  return device;
}

struct VirtualDeviceMode {
  std::mutex mutex;
  bool enabled = false;
  std::string api;
  int32_t count = 0;
  std::string targetArch;
};
// Allocated on first use and never deleted, so the mutex stays usable even during static
// destruction.
VirtualDeviceMode &virtualMode() {
  static auto *mode = new VirtualDeviceMode();
  return *mode;
}

} // namespace

// A forced, Child or Dedicated device never touches globalDevice. When the default already exists,
// the options passed here are ignored.
CPUDevice *getOrCreateCPUDevice(CPUDeviceSource source, const CPUDeviceOptions &options, bool forceNew) {
  if (forceNew || source != CPUDeviceSource::ProcessDefault)
    return createDevice(options);
  // Held across both the check and the creation, so two simultaneous first callers cannot each
  // make a default device.
  std::lock_guard<std::mutex> lock(deviceCreationMutex);
  if (CPUDevice *existing = globalDevice.load()) {
    existing->addRef();
    return existing;
  }
  CPUDevice *device = createDevice(options);
  globalDevice.store(device);
  return device;
}

CPUDevice *getGlobalCPUDevicePointer() { return globalDevice.load(std::memory_order_acquire); }

// Leaves the pointer alone when another device is the default. The exchange overwrites its
// expected value on failure, hence the local copy.
void clearGlobalCPUDevicePointerIfEquals(CPUDevice *device) {
  CPUDevice *expected = device;
  globalDevice.compare_exchange_strong(expected, nullptr);
}

namespace Globals {
uint8_t *getCurrentCPUDeviceInTLS() { return &currentDeviceIndex; }

// Only the first call runs its factory; later calls get the same table whatever factory they pass.
Detail::CPUDeviceTable *getCPUDeviceTableSingleton(Detail::CPUDeviceTable *(*factory)()) {
  static Detail::CPUDeviceTable *table = factory();
  return table;
}
} // namespace Globals

namespace TCMallocGlobals {
// Failure is a null block, never an exception: the library's callers check
// for null, and no exception may cross into a library built without them.
void *tc_new(int, size_t size) { return std::malloc(size ? size : 1); }
void tc_delete(void *pointer) { std::free(pointer); }
} // namespace TCMallocGlobals

bool isVirtualDeviceMode() {
  std::lock_guard<std::mutex> lock(virtualMode().mutex);
  return virtualMode().enabled;
}
std::string getVirtualDeviceAPI() {
  std::lock_guard<std::mutex> lock(virtualMode().mutex);
  return virtualMode().api;
}
int32_t getVirtualDeviceCount() {
  std::lock_guard<std::mutex> lock(virtualMode().mutex);
  return virtualMode().count;
}
std::string getVirtualDeviceTargetArch() {
  std::lock_guard<std::mutex> lock(virtualMode().mutex);
  return virtualMode().targetArch;
}
// The four values change together under the lock, but each getter locks separately, so a reader
// calling several getters may see values from two different settings.
void setVirtualDeviceMode(bool enabled, std::string api, int32_t count, std::string targetArch) {
  std::lock_guard<std::mutex> lock(virtualMode().mutex);
  virtualMode().enabled = enabled;
  virtualMode().api = std::move(api);
  virtualMode().count = count;
  virtualMode().targetArch = std::move(targetArch);
}

// Fills raw storage field by field without running an AsyncValue constructor; the two atomics are
// therefore started by placement new.
AsyncValue *makeUnresolvedPlaceholder(uint8_t cpuDeviceIndex) {
  auto *value = static_cast<AsyncValue *>(::operator new(sizeof(AsyncValue)));
  new (&value->refCount) std::atomic<int32_t>(1);
  value->cpuDeviceIndex = cpuDeviceIndex;
  value->flags = FlagIndirect;
  value->typeIndex = Q::Detail::NoTypeIndex;
  new (&value->state) std::atomic<uint64_t>(StateUnconstructed);
  return value;
}

} // namespace Q::Corvel
