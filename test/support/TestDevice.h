//===- test/support/TestDevice.h - A device whose memory paths run for real -*- C++ -*-===//
//
// A device whose total and free memory, alignment and chunk allocation are
// configurable, with injected failures, and a context over host memory
// whose events complete only when the test says so. Safe to use from many
// threads: one context per thread, shared devices.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TEST_MEMORY_TESTDEVICE_H
#define XELRT_TEST_MEMORY_TESTDEVICE_H

#include "TAVRIK/lib/Driver/DeviceContext/CompletionFlag.h"
#include "TAVRIK/lib/Driver/DeviceContext/Device.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceEvent.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceFunction.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceStream.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceTimer.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverVersion.h"
#include "test/support/TestVirtualMemory.h"
#include "test/support/FakeDriver.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace Q::Testing {

/// Host memory handed out as device memory, with a budget and failures.
class TestMemory {
public:
  explicit TestMemory(uint64_t freeBytes) : freeBytes(freeBytes) {}
  ~TestMemory() {
    for (auto &[address, size] : live)
      std::free(reinterpret_cast<void *>(address));
  }
  Result<uint64_t> allocate(uint64_t size, bool fail) {
    std::lock_guard<std::mutex> lock(mutex);
    if (fail)
      return Result<uint64_t>::error("injected allocation failure");
    if (size > freeBytes)
      return Result<uint64_t>::error("out of memory");
    void *memory = std::aligned_alloc(4096, (size + 4095) / 4096 * 4096);
    if (!memory)
      return Result<uint64_t>::error("host allocation failed");
    freeBytes -= size;
    live[reinterpret_cast<uint64_t>(memory)] = size;
    return reinterpret_cast<uint64_t>(memory);
  }
  Result<void> release(uint64_t address) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = live.find(address);
    if (it == live.end())
      return Result<void>::error("release of an unknown address");
    freeBytes += it->second;
    std::free(reinterpret_cast<void *>(address));
    live.erase(it);
    return Result<void>::success();
  }
  uint64_t available() {
    std::lock_guard<std::mutex> lock(mutex);
    return freeBytes;
  }
  size_t liveCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return live.size();
  }

private:
  std::mutex mutex;
  uint64_t freeBytes;
  std::map<uint64_t, uint64_t> live;
};

class TestDevice final : public FakeDevice {
public:
  /// A device reporting \p totalMemory and \p freeMemory at creation; it
  /// has \p totalMemory to hand out.
  TestDevice(llvm::StringRef api, uint64_t totalMemory, uint64_t freeMemory, uint64_t alignment = 256,
             int32_t id = 0)
      : FakeDevice(api, "test-device", id, totalMemory, freeMemory, alignment), memory(totalMemory),
        hostMemory(uint64_t(1) << 40), totalBytes(totalMemory) {}
  ~TestDevice() override { destroyMemoryManager(); }

  // Identity, version and health come from FakeDevice; memory is this
  // device's own.
  Result<void> chunkAlloc(uint64_t *address, uint64_t size, bool host) override {
    chunkAllocs.fetch_add(1);
    Result<uint64_t> r = (host ? hostMemory : memory).allocate(size, failChunkAlloc.load());
    if (!r)
      return r.takeError();
    *address = *r;
    return Result<void>::success();
  }
  Result<void> chunkFree(uint64_t address, bool host) override {
    chunkFrees.fetch_add(1);
    return (host ? hostMemory : memory).release(address);
  }
  Result<Driver::MemoryInfo> getMemoryInfo() override {
    if (failMemoryInfo.load())
      return Result<Driver::MemoryInfo>::error("memory query failed");
    return Driver::MemoryInfo{totalBytes, memory.available()};
  }
  bool supportsVmm() override { return vmmGranule != 0; }
  bool prefersVmm() override { return vmmGranule != 0; }
  Result<uint64_t> vmmGranularity() override { return vmmGranule; }
  Result<uint64_t> vmmAddressReserve(uint64_t size) override { return vm.reserve(size); }
  Result<void> vmmAddressFree(uint64_t address, uint64_t size) override { return vm.free(address, size); }
  Result<uint64_t> vmmCreate(uint64_t size) override { return vm.create(size); }
  Result<void> vmmRelease(uint64_t handle) override { return vm.release(handle); }
  Result<void> vmmMapAndSetAccess(uint64_t address, uint64_t size, uint64_t handle) override {
    return vm.map(address, size, handle);
  }
  Result<void> vmmUnmap(uint64_t address, uint64_t size) override { return vm.unmap(address, size); }
  Result<RCRef<Driver::DeviceContext>> createContext() override;

  /// Virtual-memory management with this granularity; 0 for none. Set it
  /// before the first context is made.
  uint64_t vmmGranule = 0;
  TestVirtualMemory vm;
  TestMemory memory;     // device memory
  TestMemory hostMemory; // pinned host memory
  uint64_t totalBytes;
  /// Every event of every context of this device is complete.
  std::atomic<bool> everythingComplete{false};
  std::atomic<bool> failChunkAlloc{false};
  std::atomic<bool> failMemoryInfo{false};
  std::atomic<int> chunkAllocs{0};
  std::atomic<int> chunkFrees{0};
};

/// Complete once its context's completion mark reaches its sequence number,
/// or once the device says everything is.
class ManualEvent final : public Driver::DeviceEvent {
public:
  ManualEvent(RCRef<Driver::Device> device, const std::atomic<uint64_t> &completed, uint64_t sequence,
              const std::atomic<bool> &everything)
      : DeviceEvent(std::move(device)), completed(completed), sequence(sequence), everything(everything) {}
  Result<void> synchronize() override { return Result<void>::success(); }
  Result<bool> isReady() override {
    return everything.load(std::memory_order_acquire) || completed.load(std::memory_order_acquire) >= sequence;
  }

private:
  const std::atomic<uint64_t> &completed;
  uint64_t sequence;
  const std::atomic<bool> &everything;
};

class TestStream final : public Driver::DeviceStream {
public:
  explicit TestStream(RCRef<Driver::DeviceContext> context) : DeviceStream(std::move(context)) {}
  Result<void> synchronize() override { return Result<void>::success(); }
  Result<RCRef<Driver::DeviceEvent>> enqueueEvent() override {
    return Result<RCRef<Driver::DeviceEvent>>::error("no stream events");
  }
  Result<void> enqueueFunctionExecDirect(Driver::DeviceFunction &, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                         uint32_t, uint32_t, const Driver::LaunchAttribute *, uint32_t,
                                         void **) override {
    return Result<void>::error("no launches");
  }
  Result<void> eventRecord(Driver::DeviceEvent &) override { return Result<void>::success(); }
  Result<void> waitEvent(Driver::DeviceEvent &, unsigned) override { return Result<void>::success(); }
  Result<void> enqueueWaitForEvent(Driver::DeviceEvent &) override {
    waits.fetch_add(1);
    return Result<void>::success();
  }
  uint64_t nativeHandle() override { return 1; }
  static inline std::atomic<int> waits{0};
};

/// A context over host memory: copies happen at once, events complete when
/// completeAll or completeUpTo says so (or at once when autoComplete).
class TestContext final : public Driver::DeviceContext {
public:
  explicit TestContext(RCRef<Driver::Device> device) : DeviceContext(std::move(device)) {}
  // Events read this context's completion mark: handlers go while it exists.
  ~TestContext() override { drainEventHandlers(); }

  TestDevice &testDevice() { return static_cast<TestDevice &>(device()); }

  Result<void> enqueueCopyToDevice(uint64_t dst, const void *src, uint64_t n) override {
    if (n)
      std::memcpy(reinterpret_cast<void *>(dst), src, n);
    copiesToDevice.fetch_add(1);
    return Result<void>::success();
  }
  Result<void> enqueueCopyFromDevice(void *dst, uint64_t src, uint64_t n) override {
    if (n)
      std::memcpy(dst, reinterpret_cast<const void *>(src), n);
    copiesFromDevice.fetch_add(1);
    return Result<void>::success();
  }
  Result<void> enqueueSetMemory(uint64_t address, uint64_t n, uint64_t value, uint32_t valueSize) override {
    fills.fetch_add(1);
    if (failFills.load())
      return Result<void>::error("cannot fill");
    if (valueSize == 1 && n)
      std::memset(reinterpret_cast<void *>(address), int(value & 0xFF), n);
    return Result<void>::success();
  }
  using DeviceContext::loadFunction;
  Result<RCRef<Driver::DeviceFunction>> loadFunction(llvm::StringRef, llvm::StringRef, llvm::StringRef, int32_t,
                                                     llvm::StringRef, int32_t) override {
    return Result<RCRef<Driver::DeviceFunction>>::error("no loading");
  }
  Result<void> enqueueFunctionExecDirect(Driver::DeviceFunction &, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                         uint32_t, uint32_t, const Driver::LaunchAttribute *, uint32_t,
                                         void **) override {
    return Result<void>::error("no launches");
  }
  Result<RCRef<Driver::DeviceStream>> defaultStream() override {
    return RCRef<Driver::DeviceStream>::adopt(new TestStream(RCRef<Driver::DeviceContext>::share(this)));
  }
  Result<RCRef<Driver::DeviceStream>> createExternalStream(uint64_t) override { return defaultStream(); }
  Result<void> synchronize() override {
    synchronizations.fetch_add(1);
    return Result<void>::success();
  }
  Result<RCRef<Driver::DeviceEvent>> enqueueEvent() override {
    if (failEvents.load())
      return Result<RCRef<Driver::DeviceEvent>>::error("cannot record an event");
    uint64_t sequence = recorded.fetch_add(1) + 1;
    if (autoComplete.load())
      completeUpTo(sequence);
    return RCRef<Driver::DeviceEvent>::adopt(new ManualEvent(RCRef<Driver::Device>::share(&device()), completed,
                                                             sequence, testDevice().everythingComplete));
  }
  Result<void> enqueueEvent(Driver::DeviceEvent &) override { return Result<void>::success(); }
  Result<void> enqueueWaitFor(Driver::DeviceEvent &) override {
    waits.fetch_add(1);
    return Result<void>::success();
  }
  Result<void> enqueueWaitFor(Driver::DeviceContext &) override { return Result<void>::success(); }
  Result<RCRef<Driver::DeviceTimer>> startTimer() override { return Result<RCRef<Driver::DeviceTimer>>::error("no"); }
  Result<int64_t> stopTimer(Driver::DeviceTimer &) override { return Result<int64_t>::error("no"); }
  bool isCapturing() override { return capturing.load(); }
  Result<Driver::MemoryInfo> getDeviceMemoryInfo() override { return device().getMemoryInfo(); }
  TestMemory &memoryOf(Driver::AllocationKind kind) {
    return kind == Driver::AllocationKind::PinnedHost ? testDevice().hostMemory : testDevice().memory;
  }
  Result<void> memAlloc(uint64_t *address, uint64_t size, Driver::AllocationKind kind) override {
    directAllocs.fetch_add(1);
    Result<uint64_t> r = memoryOf(kind).allocate(size, failMemAlloc.load());
    if (!r)
      return r.takeError();
    *address = *r;
    return Result<void>::success();
  }
  Result<void> memFree(uint64_t address, Driver::AllocationKind kind) override {
    directFrees.fetch_add(1);
    return memoryOf(kind).release(address);
  }
  Result<void> memCopyDtoD(Driver::DeviceBuffer &dst, Driver::DeviceBuffer &src, uint64_t offset, uint64_t n,
                           bool) override {
    if (n)
      std::memcpy(reinterpret_cast<void *>(dst.ptr()), reinterpret_cast<const void *>(src.ptr() + offset), n);
    copiesDtoD.fetch_add(1);
    return Result<void>::success();
  }
  Result<Driver::MappedRegion> memmapFileImpl(const std::string &path) override {
    if (path.empty())
      return Result<Driver::MappedRegion>::error("no such file");
    return mapping;
  }
  Result<void> freeCompletionFlag(void *hostPointer) override {
    flagsFreed.fetch_add(1);
    std::free(hostPointer);
    if (failFlagFree.load())
      return Result<void>::error("cannot free the flag");
    return Result<void>::success();
  }
  uint64_t driverContext() override { return 0; }

  void completeUpTo(uint64_t sequence) {
    uint64_t seen = completed.load();
    while (seen < sequence && !completed.compare_exchange_weak(seen, sequence))
      ;
  }
  void completeAll() { completeUpTo(recorded.load()); }
  uint64_t eventsRecorded() const { return recorded.load(); }

  std::atomic<bool> capturing{false};
  std::atomic<bool> failEvents{false};
  std::atomic<bool> failMemAlloc{false};
  std::atomic<bool> failFlagFree{false};
  std::atomic<bool> autoComplete{false};
  std::atomic<bool> failFills{false};
  std::atomic<int> fills{0};
  std::atomic<int> synchronizations{0}, waits{0}, directAllocs{0}, directFrees{0}, copiesToDevice{0},
      copiesFromDevice{0}, copiesDtoD{0}, flagsFreed{0};
  Driver::MappedRegion mapping;

private:
  std::atomic<uint64_t> completed{0};
  std::atomic<uint64_t> recorded{0};
};

inline Result<RCRef<Driver::DeviceContext>> TestDevice::createContext() {
  return RCRef<Driver::DeviceContext>::adopt(new TestContext(RCRef<Driver::Device>::share(this)));
}

/// A new context of \p device, typed.
inline RCRef<TestContext> makeContext(TestDevice &device) {
  return RCRef<TestContext>::adopt(new TestContext(RCRef<Driver::Device>::share(&device)));
}

} // namespace Q::Testing

#endif
