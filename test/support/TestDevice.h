//===- test/support/TestDevice.h - A device whose memory paths run for real -*- C++ -*-===//
//
// A device whose total and free memory, alignment and chunk allocation are
// configurable, with injected failures, and a context over host memory
// whose events complete only when the test says so. Safe to use from many
// threads: one context per thread, shared devices.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TEST_SUPPORT_TESTDEVICE_H
#define XELRT_TEST_SUPPORT_TESTDEVICE_H

#include "TAVRIK/lib/Driver/DeviceContext/CompletionFlag.h"
#include "TAVRIK/lib/Driver/DeviceContext/Device.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceEvent.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceFunction.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceStream.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceTimer.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverVersion.h"
#include "test/support/FakeDriver.h"
#include "test/support/FakeMemory.h"
#include "test/support/TestVirtualMemory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace Q::Testing {

class TestDevice final : public WithTestVirtualMemory<FakeDevice> {
public:
  /// A device reporting \p totalMemory and \p freeMemory at creation; it
  /// has \p totalMemory to hand out.
  TestDevice(llvm::StringRef api, uint64_t totalMemory, uint64_t freeMemory, uint64_t alignment = 256, int32_t id = 0,
             MemoryBacking backing = MemoryBacking::HostMemory)
      : WithTestVirtualMemory(api, "test-device", id, totalMemory, freeMemory, alignment), memory(totalMemory, backing),
        hostMemory(uint64_t(1) << 40, backing), totalBytes(totalMemory) {}
  ~TestDevice() override { destroyMemoryManager(); }

  // Identity, version and health come from FakeDevice; memory is this
  // device's own.
  Result<void> chunkAlloc(uint64_t *address, uint64_t size, bool host) override {
    chunkAllocs.fetch_add(1);
    Result<uint64_t> r =
        (host ? hostMemory : memory).allocate(size, failChunkAlloc.load() ? "injected allocation failure" : nullptr);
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
  Result<RCRef<Driver::DeviceContext>> createContext() override;

  /// Virtual-memory management with this granularity; 0 for none. Set it
  /// before the first context is made.
  uint64_t vmmGranule = 0;
  FakeMemory memory;     // device memory
  FakeMemory hostMemory; // pinned host memory
  uint64_t totalBytes;
  /// Every event of every context of this device is complete.
  std::atomic<bool> everythingComplete{false};
  std::atomic<bool> failChunkAlloc{false};
  std::atomic<bool> failMemoryInfo{false};
  std::atomic<int> chunkAllocs{0};
  std::atomic<int> chunkFrees{0};
};

/// A fake context whose memory operations run for real over its test
/// device's memory, counted and with failures to inject. Its events are
/// FakeContext's, and complete too once the device says everything is.
class TestContext final : public FakeContext {
public:
  explicit TestContext(RCRef<Driver::Device> device) : FakeContext(std::move(device)) {
    everythingComplete = &testDevice().everythingComplete;
  }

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
    if (valueSize == 0 || valueSize > 8 || n % valueSize)
      return Result<void>::error("bad fill width");
    for (uint64_t offset = 0; offset < n; offset += valueSize)
      std::memcpy(reinterpret_cast<void *>(address + offset), &value, valueSize);
    return Result<void>::success();
  }
  Result<RCRef<Driver::DeviceStream>> defaultStream() override {
    return RCRef<Driver::DeviceStream>::adopt(new FakeStream(RCRef<Driver::DeviceContext>::share(this), 1));
  }
  Result<RCRef<Driver::DeviceStream>> createExternalStream(uint64_t) override { return defaultStream(); }
  Result<void> synchronize() override {
    synchronizations.fetch_add(1);
    return Result<void>::success();
  }
  Result<void> enqueueWaitFor(Driver::DeviceEvent &) override {
    waits.fetch_add(1);
    return Result<void>::success();
  }
  FakeMemory &memoryOf(Driver::AllocationKind kind) {
    return kind == Driver::AllocationKind::PinnedHost ? testDevice().hostMemory : testDevice().memory;
  }
  Result<void> memAlloc(uint64_t *address, uint64_t size, Driver::AllocationKind kind) override {
    directAllocs.fetch_add(1);
    Result<uint64_t> r = memoryOf(kind).allocate(size, failMemAlloc.load() ? "injected allocation failure" : nullptr);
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

  std::atomic<bool> failMemAlloc{false};
  std::atomic<bool> failFlagFree{false};
  std::atomic<bool> failFills{false};
  std::atomic<int> fills{0};
  std::atomic<int> synchronizations{0}, waits{0}, directAllocs{0}, directFrees{0}, copiesToDevice{0},
      copiesFromDevice{0}, copiesDtoD{0}, flagsFreed{0};
  Driver::MappedRegion mapping;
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
