//===- TAVRIK/lib/Driver/DeviceContext/DeviceContext.cpp - Device contexts -===//
#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"

#include "TAVRIK/lib/Driver/DeviceContext/CompletionFlag.h"
#include "TAVRIK/lib/Driver/DeviceContext/Device.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceEvent.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceFunction.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceGraphBuilder.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceStream.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceTimer.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverConfig.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerFactory.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerFreeList.h"

#include <utility>

namespace Q::Driver {

namespace {
/// The context bound to this thread (not counted) and its serial: a context
/// destroyed while bound on another thread leaves that thread's pointer
/// behind, and a later context at the same address must not read as bound.
struct BoundContext {
  const DeviceContext *context = nullptr;
  uint64_t serial = 0;
};
thread_local BoundContext boundContext;
std::atomic<uint64_t> nextBindingSerial{1};
} // namespace

DeviceContext::DeviceContext(RCRef<Device> device)
    : owner(std::move(device)), bindingSerial(nextBindingSerial.fetch_add(1, std::memory_order_relaxed)) {
  // The free lists over the device's managers; the device manager is made
  // on first use.
  MemoryManager &deviceManager = getDeviceMemoryManager(*owner);
  MemoryManager &hostManager = *owner->hostMemoryManager;
  freeList = std::make_unique<MemoryManagerFreeList>(this, deviceManager, &deviceManager.rootFreeList(),
                                                     FreeListFlush::Deferred, "freeList");
  hostFreeList = std::make_unique<MemoryManagerFreeList>(this, hostManager, &hostManager.rootFreeList(),
                                                         FreeListFlush::Deferred, "hostFreeList");
  graphFreeList = std::make_unique<MemoryManagerFreeList>(this, deviceManager, &deviceManager.rootFreeList(),
                                                          FreeListFlush::Never, "graphFreeList");
  if (isDeviceSyncMode())
    syncCounter.store(1, std::memory_order_relaxed);
}

DeviceContext::~DeviceContext() {
  // Ended through destroyReleased, the queue is empty by now. A context
  // deleted directly may still hold handlers: those whose events are
  // complete run, the rest are dropped, releasing what they hold; what they
  // free stays in the lists below, which hand it to their managers.
  drainEventHandlersAtDestruction();
  if (isBoundToCurrentThread())
    boundContext = BoundContext{};
  // After the handlers (a pending flush handler works on a list): each list
  // hands its blocks to its manager's root list.
  graphFreeList.reset();
  hostFreeList.reset();
  freeList.reset();
  owner.reset();
}

// --- Buffers: enqueueCreateBuffer, createHostBuffer, memmapFile and the
// copies between buffers are in DeviceBuffer.cpp.

RCRef<DeviceBuffer> DeviceContext::createBufferOwning(void *address, uint64_t byteSize, Ownership ownership) {
  return RCRef<DeviceBuffer>::adopt(new DeviceBuffer(RCRef<DeviceContext>::share(this), nullptr,
                                                     reinterpret_cast<uint64_t>(address), byteSize, MemorySpace::Device,
                                                     ownership));
}

RCRef<DeviceBuffer> DeviceContext::createHostBufferOwning(void *address, uint64_t byteSize, Ownership ownership) {
  return RCRef<DeviceBuffer>::adopt(new DeviceBuffer(RCRef<DeviceContext>::share(this), nullptr,
                                                     reinterpret_cast<uint64_t>(address), byteSize, MemorySpace::Host,
                                                     ownership));
}

Result<MemoryInfo> DeviceContext::getMemoryInfo() {
  // A caching device memory manager answers with its own budget; without
  // one the device answers.
  MemoryManager &manager = getDeviceMemoryManager(device());
  if (manager.isCaching())
    return manager.getMemoryInfo();
  return getDeviceMemoryInfo();
}

// --- Base bodies of the operations back ends may leave alone.

Result<RCRef<CompletionFlag>> DeviceContext::allocateCompletionFlag() {
  return Result<RCRef<CompletionFlag>>::error("allocateCompletionFlag is not supported on this device");
}

Result<void> DeviceContext::freeCompletionFlag(void *) {
  return Result<void>::error("freeCompletionFlag is not supported on this device");
}

Result<void> DeviceContext::registerHostMemory(void *, uint64_t) {
  return Result<void>::error("registerHostMemory is not supported on this device");
}

Result<void> DeviceContext::unregisterHostMemory(void *) {
  return Result<void>::error("unregisterHostMemory is not supported on this device");
}

bool DeviceContext::isDevicePointer(uint64_t) { return false; }

Result<void> DeviceContext::enqueueBatchCopyToDevice(llvm::ArrayRef<uint64_t> deviceAddresses,
                                                     llvm::ArrayRef<const void *> hostSources,
                                                     llvm::ArrayRef<uint64_t> byteCounts) {
  // Only whole triples are copied: a shorter list ends the batch.
  size_t count = std::min({deviceAddresses.size(), hostSources.size(), byteCounts.size()});
  for (size_t i = 0; i < count; ++i)
    if (Result<void> copied = enqueueCopyToDevice(deviceAddresses[i], hostSources[i], byteCounts[i]); !copied)
      return copied;
  return Result<void>::success();
}

Result<RCRef<DeviceFunction>> DeviceContext::loadFunction(const char *moduleName, const char *functionName,
                                                          const void *binary, size_t binarySize,
                                                          int32_t maxDynamicSharedBytes, const char *debugLevel,
                                                          int32_t optimizationLevel) {
  return loadFunction(llvm::StringRef(moduleName ? moduleName : ""), llvm::StringRef(functionName ? functionName : ""),
                      llvm::StringRef(static_cast<const char *>(binary), binary ? binarySize : 0),
                      maxDynamicSharedBytes, llvm::StringRef(debugLevel ? debugLevel : ""), optimizationLevel);
}

Result<void> DeviceContext::enqueueHostFunction(void (*)(void *), void (*)(void *), void *) {
  return Result<void>::error("Not implemented;");
}

Result<void> DeviceContext::enqueueParallelTasks(void (*)(void *), void (*)(void *), void **, uint64_t) {
  return Result<void>::error("Not implemented;");
}

std::optional<uint64_t> DeviceContext::defaultStreamNativeHandle() { return std::nullopt; }

int32_t DeviceContext::numStreams() { return 1; }

Result<void> DeviceContext::streamPriorityRange(int *least, int *greatest) {
  if (least)
    *least = 0;
  if (greatest)
    *greatest = 0;
  return Result<void>::success();
}

Result<RCRef<DeviceStream>> DeviceContext::createStream(int) {
  return XELRT_DRIVER_ERROR(DeviceContextSource, "createStream", "createStream is not supported on this device");
}

Result<RCRef<DeviceStream>> DeviceContext::createExternalStream(uint64_t) {
  return XELRT_DRIVER_ERROR(DeviceContextSource, "createExternalStream",
                            "createExternalStream is not supported on this device");
}

Result<RCRef<DeviceContext>> DeviceContext::getStream(int32_t streamId) {
  if (streamId == 0)
    return RCRef<DeviceContext>::share(this);
  return makeErrorMessage("invalid stream id: " + llvm::Twine(streamId));
}

Result<RCRef<DeviceGraphBuilder>> DeviceContext::createGraphBuilder() {
  return XELRT_DRIVER_ERROR(DeviceContextSource, "createGraphBuilder",
                            "createGraphBuilder() not supported on this device context");
}

Result<RCRef<DeviceEvent>> DeviceContext::eventCreate() {
  return XELRT_DRIVER_ERROR(DeviceContextSource, "eventCreate", "eventCreate is not supported on this device");
}

Result<int32_t> DeviceContext::getAttribute(Attribute) {
  return XELRT_DRIVER_ERROR(DeviceContextSource, "getAttribute", "Unsupported DeviceContext attribute");
}

Result<void> DeviceContext::occupancyMaxActiveBlocksPerMultiprocessor(int *, DeviceFunction &, int, size_t) {
  return XELRT_DRIVER_ERROR(DeviceContextSource, "occupancyMaxActiveBlocksPerMultiprocessor",
                            "occupancyMaxActiveBlocksPerMultiprocessor is not supported on this device");
}

bool DeviceContext::isCapturing() { return false; }

// --- Thread binding and identity.

Result<void> DeviceContext::bindToCurrentThread() {
  if (isBoundToCurrentThread())
    return Result<void>::success();
  Result<uint64_t> current = device().getCurrentDriverContext();
  if (!current)
    return current.takeError();
  if (*current != driverContext())
    if (Result<void> set = device().setCurrentDriverContext(driverContext()); !set)
      return set;
  boundContext = BoundContext{this, bindingSerial};
  return Result<void>::success();
}

void DeviceContext::unbindFromCurrentThread() { boundContext = BoundContext{}; }

bool DeviceContext::isBoundToCurrentThread() const {
  return boundContext.context == this && boundContext.serial == bindingSerial;
}

bool DeviceContext::operator==(DeviceContext &other) {
  Result<RCRef<DeviceStream>> mine = defaultStream();
  if (!mine)
    return false;
  Result<RCRef<DeviceStream>> theirs = other.defaultStream();
  if (!theirs)
    return false;
  return (*mine)->nativeHandle() == (*theirs)->nativeHandle();
}

} // namespace Q::Driver
