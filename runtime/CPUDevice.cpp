//===- runtime/CPUDevice.cpp - CPU-device table, current device, teardown -===//
#include "runtime/CPUDevice.h"

#include "platform/corvel/CorvelRuntime.h"
#include "runtime/AsyncValue.h"
#include "runtime/CPUDeviceProfileHooks.h"
#include "runtime/Result.h"

#include <atomic>
#include <cstring>
#include <thread>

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

void Detail::CPUDeviceTable::clearDevice(uint8_t index) {
  if (index == NoCPUDevice)
    return;
  pthread_mutex_lock(&mutex);
  __atomic_store_n(&devices[index], nullptr, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&mutex);
}

void Detail::CPUDeviceTable::releaseIndex(uint8_t index) {
  if (index == NoCPUDevice)
    fatalInternalError("releasing CPU-device index 255, which names no device");
  pthread_mutex_lock(&mutex);
  for (uint64_t i = 0; i < freeSize; ++i) {
    if (freeData[i] == index) {
      pthread_mutex_unlock(&mutex);
      fatalInternalError("releasing CPU-device index " + llvm::Twine(unsigned(index)) + ", which is already free");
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

uint8_t Impl::lookUpCurrentCPUDeviceIndex() {
  uint8_t *&threadIndex = threadCPUDeviceIndexByte();
  if (!threadIndex) {
    getCPUDeviceTable(); // cached before the address that promises it
    threadIndex = Globals::getCurrentCPUDeviceInTLS();
  }
  uint8_t index = *threadIndex;
  if (index != NoCPUDevice && getCPUDeviceTable().getDevice(index))
    return index;
  return getCPUDeviceIndex(getCurrentCPUDevice());
}

CPUExecutor *getExecutorForIndex(uint8_t index) {
  if (CPUDevice *device = getCPUDeviceTable().getDevice(index))
    return device->executor;
  if (CPUDevice *fallback = getGlobalCPUDevicePointer())
    return fallback->executor;
  return nullptr;
}

namespace {
/// Enqueues in flight, per device index; slot 255 counts those that go to
/// the process default device. An enqueue counts itself before it looks the
/// device up; a teardown takes its device out of the table (and out of the
/// default slot) before it waits for the count to drain. A full fence on
/// each side orders the two steps: either the enqueue finds no device, or
/// the teardown sees it counted and waits, so an executor is never deleted
/// under an enqueue.
struct alignas(64) EnqueueCounter {
  std::atomic<uint32_t> inFlight{0};
};
EnqueueCounter enqueueCounters[256];

class CountedEnqueue {
public:
  explicit CountedEnqueue(uint8_t slot) : counter(enqueueCounters[slot].inFlight) {
    counter.fetch_add(1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  ~CountedEnqueue() { counter.fetch_sub(1, std::memory_order_release); }
  CountedEnqueue(const CountedEnqueue &) = delete;
  CountedEnqueue &operator=(const CountedEnqueue &) = delete;

private:
  std::atomic<uint32_t> &counter;
};

void waitForEnqueues(uint8_t slot) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  while (enqueueCounters[slot].inFlight.load(std::memory_order_acquire) != 0)
    std::this_thread::yield();
}

void hand(CPUExecutor &executor, AsyncTask &&task, std::optional<int> worker) {
  if (worker)
    executor.enqueueOnWorker(std::move(task), *worker);
  else
    executor.enqueue(std::move(task));
}
} // namespace

namespace {
std::atomic<const CPUDeviceProfileHooks *> profileHooks{nullptr};
} // namespace

void setCPUDeviceProfileHooks(const CPUDeviceProfileHooks *hooks) {
  profileHooks.store(hooks, std::memory_order_release);
}

bool enqueueOnCPUDevice(uint8_t index, AsyncTask &&task, std::optional<int> worker) {
  if (index != NoCPUDevice) {
    CountedEnqueue counted(index);
    if (CPUDevice *device = getCPUDeviceTable().getDevice(index)) {
      hand(*device->executor, std::move(task), worker);
      return true;
    }
  }
  CountedEnqueue counted(NoCPUDevice);
  if (CPUDevice *fallback = getGlobalCPUDevicePointer()) {
    hand(*fallback->executor, std::move(task), worker);
    return true;
  }
  return false;
}

CPUDevice::~CPUDevice() {
  // The device leaves the table and the default slot before its executor
  // stops, and waits for the enqueues that found it there: a waiter handed
  // over from now on goes to the default device, or runs on the publishing
  // thread where there is none, instead of to an executor that would drop
  // it. (Stopping first, as the runtime's own order has it, lost waiters
  // published while a device was torn down.) The index is handed out again
  // only once the workers have stopped.
  bool wasDefault = getGlobalCPUDevicePointer() == this;
  getCPUDeviceTable().clearDevice(index);
  clearGlobalCPUDevicePointerIfEquals(this);
  waitForEnqueues(index);
  if (wasDefault)
    waitForEnqueues(NoCPUDevice);

  executor->stop();

  for (auto &child : children)
    child.second->release();

  getCPUDeviceTable().releaseIndex(index);

  bool profiling = profileBaseName.has_value();
  const CPUDeviceProfileHooks *hooks = profileHooks.load(std::memory_order_acquire);
  if (profiling && hooks)
    hooks->writeProfile(*profileBaseName);

  children.clear();
  if (chain)
    chain->release();
  chain = nullptr;

  if (profiling) {
    profileBaseName.reset();
    if (hooks)
      hooks->releaseProfiler();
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
