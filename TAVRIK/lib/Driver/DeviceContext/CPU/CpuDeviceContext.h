//===- TAVRIK/lib/Driver/DeviceContext/CPU/CpuDeviceContext.h - CPU contexts -*- C++ -*-===//
//
// A context of the CPU device. Every operation that must run after the work
// queued so far becomes a task on a CPU device of the asynchronous runtime,
// and the context keeps one chain value that completes when everything
// queued so far has run: copies, fills, host functions and parallel tasks
// are appended to it, synchronising waits for it, events capture it and
// waiting for another context or event joins two chains.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_CPUDEVICECONTEXT_H
#define XELRT_TAVRIK_DRIVER_CPUDEVICECONTEXT_H

#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "runtime/AsyncTask.h"
#include "runtime/CPUDevice.h"

#include <mutex>

namespace Q::Corvel {
struct AsyncValue;
}

namespace Q::Driver {

class XELRT_API CpuDeviceContext final : public DeviceContext {
public:
  explicit CpuDeviceContext(RCRef<Device> device);
  /// Waits for the queued work, except on one of the context's own worker
  /// threads (a task deleting the context directly), where the wait could
  /// never end: the runtime device is then released once the work has run.
  ~CpuDeviceContext() override;

  /// For DeviceContext::destroyReleased: when the last reference was
  /// dropped by one of the context's own tasks while work is queued behind
  /// that task, that reference (restored by the caller) is dropped again
  /// once the work has run, and true is returned.
  bool deferRelease() override;

  /// The CPU context behind \p context; ending the process when it is not
  /// one (a misuse).
  static CpuDeviceContext &cast(DeviceContext &context);

  /// Queues \p task behind all work queued so far. The sticky asynchronous
  /// error, when there is one, is returned and nothing is queued.
  Result<void> enqueueTask(Corvel::AsyncTask task);

  Result<void> enqueueCopyToDevice(uint64_t deviceAddress, const void *hostSource, uint64_t byteCount) override;
  Result<void> enqueueCopyFromDevice(void *hostDestination, uint64_t deviceAddress, uint64_t byteCount) override;
  /// Value sizes 1, 2, 4 and 8; the byte count a whole number of values.
  Result<void> enqueueSetMemory(uint64_t address, uint64_t byteCount, uint64_t value, uint32_t valueSize) override;
  using DeviceContext::loadFunction;
  Result<RCRef<DeviceFunction>> loadFunction(llvm::StringRef moduleName, llvm::StringRef functionName,
                                             llvm::StringRef binary, int32_t maxDynamicSharedBytes,
                                             llvm::StringRef debugLevel, int32_t optimizationLevel) override;
  Result<void> enqueueFunctionExecDirect(DeviceFunction &function, uint32_t gridX, uint32_t gridY, uint32_t gridZ,
                                         uint32_t blockX, uint32_t blockY, uint32_t blockZ, uint32_t sharedMemBytes,
                                         const LaunchAttribute *attributes, uint32_t attributeCount,
                                         void **args) override;
  /// Runs function(userData), then done(userData) (when given).
  Result<void> enqueueHostFunction(void (*function)(void *), void (*done)(void *), void *userData) override;
  /// Item i runs function(items[i]) and done(items[i]) on worker i mod n;
  /// later work waits for all of them.
  Result<void> enqueueParallelTasks(void (*function)(void *), void (*done)(void *), void **items,
                                    uint64_t itemCount) override;
  Result<RCRef<DeviceStream>> defaultStream() override;
  Result<RCRef<DeviceStream>> createExternalStream(uint64_t nativeHandle) override;
  Result<void> synchronize() override;
  Result<RCRef<DeviceEvent>> enqueueEvent() override;
  Result<void> enqueueEvent(DeviceEvent &event) override;
  Result<RCRef<DeviceEvent>> eventCreate() override;
  Result<void> enqueueWaitFor(DeviceEvent &event) override;
  Result<void> enqueueWaitFor(DeviceContext &other) override;
  Result<RCRef<DeviceTimer>> startTimer() override;
  Result<int64_t> stopTimer(DeviceTimer &timer) override;
  /// Only CPU_NUM_WORKER_THREADS: the runtime device's worker threads.
  Result<int32_t> getAttribute(Attribute attribute) override;
  Result<MemoryInfo> getDeviceMemoryInfo() override;
  Result<void> memAlloc(uint64_t *address, uint64_t byteSize, AllocationKind kind) override;
  /// Pinned host memory at once; device memory (asynchronous allocations
  /// too) after the work queued so far.
  Result<void> memFree(uint64_t address, AllocationKind kind) override;
  Result<void> memCopyDtoD(DeviceBuffer &dst, DeviceBuffer &src, uint64_t srcOffset, uint64_t byteCount,
                           bool orderAfterSource) override;
  /// Maps the whole file read-only.
  Result<MappedRegion> memmapFileImpl(const std::string &path) override;
  uint64_t driverContext() override;

  /// The runtime CPU device the work runs on.
  Corvel::CPUDevice &cpuDevice() const { return *runtimeDevice; }

private:
  /// A new pending chain value of this context's runtime device.
  Corvel::AsyncValue *makeChain() const;
  /// enqueueTask without the sticky error: for releases, which never lose
  /// memory because of an earlier failure.
  void appendTask(Corvel::AsyncTask task);
  /// Makes \p next (one reference, taken over) the last chain, joined with
  /// \p awaited (one reference, taken over). chainMutex held.
  void joinLocked(Corvel::AsyncValue *awaited, Corvel::AsyncValue *next);

  Corvel::CPUDevice *runtimeDevice; // one reference
  Corvel::AsyncValue *lastChain;    // one reference; guarded by chainMutex
  std::mutex chainMutex;
  /// An available chain for events made before any work.
  Corvel::AsyncValue *readyChain; // one reference

  friend class CpuDeviceEvent;
};

} // namespace Q::Driver

#endif
