//===- runtime/CPUDevice.h - CPU devices of the asynchronous runtime -*- C++ -*-===//
//
// The records through which this library and the asynchronous runtime share
// CPU devices: the device itself, its executor and allocator, the options a
// device is built from, and the process-wide table that numbers devices.
// Their layouts are a binary interface with the runtime; the offsets are
// checked below.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_RUNTIME_CPUDEVICE_H
#define XELRT_RUNTIME_CPUDEVICE_H

#include "runtime/AsyncTask.h"
#include "runtime/Export.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <pthread.h>
#include <string>

namespace Q::Corvel {

struct AsyncValue;

constexpr uint8_t NoCPUDevice = 255;

/// Runs tasks on a pool of worker threads. The order of the virtual
/// operations is part of the interface with the runtime.
class CPUExecutor {
public:
  virtual ~CPUExecutor() = default;
  /// Runs \p task on worker \p worker (-1: any worker).
  virtual void enqueueOnWorker(AsyncTask &&task, int worker) = 0;
  virtual void enqueue(AsyncTask &&task) = 0;
  /// Blocks until every value is available or an error. Safe on a worker.
  virtual void await(AsyncValue *const *values, size_t count) = 0;
  virtual int numWorkers() const = 0;
  virtual bool isWorkerThread() const = 0;
  virtual int currentWorkerIndex() const = 0;
  virtual size_t pendingTaskCount() const = 0;
  /// Stops the workers; tasks still queued then run on the calling thread,
  /// so none is lost. Never joins the calling thread, so a device may be torn
  /// down from one of its tasks.
  virtual void stop() = 0;
};

/// Raw memory of a CPU device. The order of the virtual operations is shared
/// with the runtime: one operation this library never calls, then allocate
/// and free as the second and third, then the destructors.
class CPUAllocator {
public:
  virtual void reserved0() {}
  virtual void *allocate(size_t size, size_t alignment) = 0;
  virtual void deallocate(void *address, size_t size) = 0;
  virtual ~CPUAllocator() = default;
};

/// What a CPU device is built from. The runtime gives the numeric fields
/// their meaning; this library writes and compares them.
struct CPUDeviceOptions {
  uint64_t numWorkers = 0; // 0: one per hardware thread
  uint64_t numBlockingWorkers = 0;
  std::string profileFileName; // base name of the trace-event profile
  int64_t pinnedCore = -1;
  uint8_t enableWorkStealing = 1;
  int64_t busyWaitMicros = 0;
  uint8_t enableAffinity = 0;
  std::string threadNamePrefix;
  uint8_t schedulingFlags[4] = {0, 1, 0, 0};
  uint32_t schedulingPolicy = 1;
  uint8_t useHugePages = 0;
  uint32_t reserved124 = 0;
  uint32_t reserved128 = 0;

  /// Equal when every field but the thread-name prefix is equal.
  XELRT_API bool operator==(const CPUDeviceOptions &other) const;
  bool operator!=(const CPUDeviceOptions &other) const { return !(*this == other); }
};

/// A CPU device: a thread pool with one executor, numbered in the table.
/// Created by the runtime; torn down by whichever holder drops the last
/// reference.
struct CPUDevice {
  std::atomic<int32_t> refCount{1};
  uint32_t runtimeFlags = 0;
  uint64_t runtimeReserved8 = 0;
  CPUAllocator *allocator = nullptr;
  CPUExecutor *executor = nullptr;
  std::optional<std::string> profileBaseName; // engaged while profiling
  uint32_t runtimeReserved72 = 0;
  uint8_t index = NoCPUDevice;
  uint8_t runtimeReserved77[19] = {};
  AsyncValue *chain = nullptr;              // one reference, may be null
  std::map<uint64_t, CPUDevice *> children; // one reference each

  void addRef() { refCount.fetch_add(1); }
  /// Drops a reference; the last one tears the device down.
  void release() {
    if (refCount.fetch_sub(1) == 1)
      delete this;
  }

  /// The teardown: stops the executor, releases children, gives the index
  /// back, writes the profile when profiling, frees executor and allocator.
  XELRT_API ~CPUDevice();
};

namespace Detail {

/// Numbers CPU devices 0..254 (255 means none).
struct CPUDeviceTable {
  CPUDeviceTable();

  pthread_mutex_t mutex;
  uint8_t padding0[48 - sizeof(pthread_mutex_t)];
  // Free indexes, a stack whose top is handed out next.
  uint8_t *freeData;
  uint64_t freeSize;
  uint64_t freeCapacity;
  uint8_t freeInline[256];
  CPUDevice *devices[255];

  CPUDevice *getDevice(uint8_t index) const {
    return index < NoCPUDevice ? __atomic_load_n(&devices[index], __ATOMIC_ACQUIRE) : nullptr;
  }
  /// Takes the top free index (NoCPUDevice when none is left) and stores
  /// \p device under it.
  uint8_t acquireIndex(CPUDevice *device);
  /// Clears the entry and pushes \p index back. Fatal for 255 or an index
  /// that is already free.
  XELRT_API void releaseIndex(uint8_t index);
  /// Clears the entry without freeing the index: a device being torn down
  /// is no longer found, and its index is not handed out yet.
  XELRT_API void clearDevice(uint8_t index);
};

inline CPUDeviceTable::CPUDeviceTable() {
  pthread_mutex_init(&mutex, nullptr);
  freeData = freeInline;
  freeCapacity = sizeof freeInline;
  freeSize = 255;
  for (unsigned i = 0; i < 255; ++i) {
    freeInline[i] = uint8_t(254 - i);
    devices[i] = nullptr;
  }
}

inline uint8_t CPUDeviceTable::acquireIndex(CPUDevice *device) {
  pthread_mutex_lock(&mutex);
  uint8_t index = NoCPUDevice;
  if (freeSize > 0) {
    index = freeData[--freeSize];
    __atomic_store_n(&devices[index], device, __ATOMIC_RELEASE);
  }
  pthread_mutex_unlock(&mutex);
  return index;
}

} // namespace Detail

namespace Impl {
/// The table once this library has asked the runtime for it.
XELRT_API extern std::atomic<Detail::CPUDeviceTable *> CachedCPUDeviceTable;
XELRT_API Detail::CPUDeviceTable &lookUpCPUDeviceTable();
} // namespace Impl

/// The process-wide table (made on first use).
inline Detail::CPUDeviceTable &getCPUDeviceTable() {
  Detail::CPUDeviceTable *table = Impl::CachedCPUDeviceTable.load(std::memory_order_acquire);
  return table ? *table : Impl::lookUpCPUDeviceTable();
}

/// The device's index, or 255 for a null device.
inline uint8_t getCPUDeviceIndex(const CPUDevice *device) { return device ? device->index : NoCPUDevice; }

/// The calling thread's current CPU device, else the process default (which
/// then becomes the thread's), else null.
XELRT_API CPUDevice *getCurrentCPUDevice();

namespace Globals {
uint8_t *getCurrentCPUDeviceInTLS();
} // namespace Globals

namespace Impl {
/// The address of the runtime's per-thread index byte, fixed for the
/// thread's life; null until the thread's first lookup, which also caches
/// the device table.
inline uint8_t *&threadCPUDeviceIndexByte() {
  static thread_local __attribute__((tls_model("initial-exec"))) uint8_t *address = nullptr;
  return address;
}
/// getCurrentCPUDeviceIndex beyond its common path: the thread's first call,
/// no device, or a device since torn down.
XELRT_API uint8_t lookUpCurrentCPUDeviceIndex();
} // namespace Impl

/// The index of the calling thread's current CPU device, 255 when there is
/// none: the same answer as getCurrentCPUDevice without its calls on the
/// common path, where the thread's index byte is read directly while it
/// names a live device.
inline uint8_t getCurrentCPUDeviceIndex() {
  if (uint8_t *threadIndex = Impl::threadCPUDeviceIndexByte(); __builtin_expect(threadIndex != nullptr, 1)) {
    uint8_t index = *threadIndex;
    // A thread's byte address is set only once the table is cached.
    if (index != NoCPUDevice && Impl::CachedCPUDeviceTable.load(std::memory_order_acquire)->getDevice(index))
      return index;
  }
  return Impl::lookUpCurrentCPUDeviceIndex();
}

/// The executor that runs tasks of values carrying \p index: that device's,
/// else (255, or a device since torn down) the default device's, else null.
XELRT_API CPUExecutor *getExecutorForIndex(uint8_t index);

/// Hands \p task to the executor getExecutorForIndex names (its enqueue, or
/// its enqueueOnWorker with \p worker when one is given); false, with the
/// task left to the caller, when the process has no CPU device. Unlike a
/// plain lookup it is safe against the device's teardown, which waits for
/// enqueues that may still be handing its executor a task.
XELRT_API bool enqueueOnCPUDevice(uint8_t index, AsyncTask &&task, std::optional<int> worker = std::nullopt);

} // namespace Q::Corvel

#endif
