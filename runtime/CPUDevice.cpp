//===- runtime/CPUDevice.cpp - CPU-device table, current device, teardown -===//
#include "runtime/CPUDevice.h"

#include "init/ProfileWriter.h"
#include "platform/corvel/CorvelRuntime.h"
#include "runtime/AsyncValue.h"
#include "runtime/Result.h"

#include <cstring>

namespace Q::Corvel {

static Detail::CPUDeviceTable *makeCPUDeviceTable() { return new Detail::CPUDeviceTable(); }

std::atomic<Detail::CPUDeviceTable *> Impl::CachedCPUDeviceTable{nullptr};

Detail::CPUDeviceTable &Impl::lookUpCPUDeviceTable() {
  static Detail::CPUDeviceTable *table = [] {
    Detail::CPUDeviceTable *shared = Globals::getCPUDeviceTableSingleton(&makeCPUDeviceTable);
    CachedCPUDeviceTable.store(shared, std::memory_order_release);
    return shared;
  }();
  return *table;
}

void Detail::CPUDeviceTable::releaseIndex(uint8_t index) {
  if (index == NoCPUDevice)
    fatalInternalError("releasing CPU-device index 255, which names no device");
  pthread_mutex_lock(&mutex);
  for (uint64_t i = 0; i < freeSize; ++i) {
    if (freeData[i] == index) {
      pthread_mutex_unlock(&mutex);
      fatalInternalError("releasing CPU-device index " + llvm::Twine(unsigned(index)) +
                               ", which is already free");
    }
  }
  __atomic_store_n(&devices[index], nullptr, __ATOMIC_RELEASE);
  if (freeSize == freeCapacity) {
    // 255 indexes always fit the inline storage; grow anyway rather than
    // overrun if a runtime ever hands out more.
    uint64_t capacity = freeCapacity * 2;
    auto *grown = static_cast<uint8_t *>(std::malloc(capacity));
    std::memcpy(grown, freeData, freeSize);
    if (freeData != freeInline)
      std::free(freeData);
    freeData = grown;
    freeCapacity = capacity;
  }
  freeData[freeSize++] = index;
  pthread_mutex_unlock(&mutex);
}

CPUDevice *getCurrentCPUDevice() {
  uint8_t &threadIndex = *Globals::getCurrentCPUDeviceInTLS();
  if (threadIndex != NoCPUDevice) {
    if (CPUDevice *device = getCPUDeviceTable().getDevice(threadIndex))
      return device;
    // The thread's device is gone: fall through to the default.
  }
  CPUDevice *device = getGlobalCPUDevicePointer();
  threadIndex = getCPUDeviceIndex(device);
  return device;
}

CPUExecutor *getExecutorForIndex(uint8_t index) {
  if (CPUDevice *device = getCPUDeviceTable().getDevice(index))
    return device->executor;
  if (CPUDevice *fallback = getGlobalCPUDevicePointer())
    return fallback->executor;
  return nullptr;
}

CPUDevice::~CPUDevice() {
  executor->stop();

  for (auto &child : children)
    child.second->release();

  getCPUDeviceTable().releaseIndex(index);
  clearGlobalCPUDevicePointerIfEquals(this);

  bool profiling = profileBaseName.has_value();
  if (profiling) {
    Result<void> written = Init::writeTraceFiles(*profileBaseName, "-");
    if (!written)
      fatalInternalError(llvm::Twine("unable to write time trace profile: ") + written.errorText());
  }

  children.clear();
  if (chain)
    chain->release();
  chain = nullptr;

  if (profiling) {
    profileBaseName.reset();
    Init::releaseGlobalProfilerContext();
  }

  delete executor;
  executor = nullptr;
  delete allocator;
  allocator = nullptr;
}

bool CPUDeviceOptions::operator==(const CPUDeviceOptions &other) const {
  return numWorkers == other.numWorkers && numBlockingWorkers == other.numBlockingWorkers &&
         profileFileName == other.profileFileName && pinnedCore == other.pinnedCore &&
         enableWorkStealing == other.enableWorkStealing && busyWaitMicros == other.busyWaitMicros &&
         enableAffinity == other.enableAffinity &&
         std::memcmp(schedulingFlags, other.schedulingFlags, sizeof schedulingFlags) == 0 &&
         schedulingPolicy == other.schedulingPolicy && useHugePages == other.useHugePages &&
         reserved124 == other.reserved124 && reserved128 == other.reserved128;
}

} // namespace Q::Corvel
