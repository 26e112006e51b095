//===- bench/MemoryBenchDevice.h - A device for measuring the memory paths -*- C++ -*-===//
//
// A device whose chunks are address ranges without memory behind them (the
// managers never touch what they manage) and a context whose events are
// complete when recorded, as on an idle device: every flush runs at the
// next poll. Nothing else works.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_BENCH_MEMORYBENCHDEVICE_H
#define XELRT_BENCH_MEMORYBENCHDEVICE_H

#include "TAVRIK/lib/Driver/DeviceContext/Device.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceEvent.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceFunction.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceStream.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceTimer.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverVersion.h"

#include <atomic>

namespace Q::Bench {

// Chunk addresses come from a counter, so the caching managers can be timed without a driver or
// real memory. The device makes an IdleContext, and that context's enqueueEvent returns a
// CompleteEvent that reports ready at once, so work deferred behind an event never waits. Copies,
// fills and waits succeed without doing anything, while loading, launches, streams, timers and
// direct allocation return errors.
class AddressOnlyDevice final : public Driver::Device {
public:
  AddressOnlyDevice(uint64_t freeMemory) : Device("bench", "bench", 0, freeMemory, freeMemory, 256) {}
  // Must run here rather than in the base destructor: a chunkFree call made while the manager is
  // torn down still reaches the override below only while this object is an AddressOnlyDevice.
  ~AddressOnlyDevice() override { destroyMemoryManager(); }

  Result<int32_t> getApiVersion() override { return 1; }
  Result<const Driver::DriverVersion *> getDriverVersion() override { return &version; }
  Result<void> isCompatible() override { return Result<void>::success(); }
  Result<void> checkHealth() override { return Result<void>::success(); }
  Result<int32_t> computeCapability() override { return 0; }
  Result<bool> canAccess(Device &) override { return false; }
  Result<int32_t> getAttribute(Driver::DeviceAttribute) override { return 0; }
  Result<std::string> getPciBusId() override { return std::string(); }
  int32_t deviceCount() override { return 1; }
  // Rounds the size up to whole GiB and adds one more as a gap, so chunks never overlap or touch.
  // A request of 1.5 GiB advances the counter by 3 GiB and receives the counter's old value; one
  // of 512 MiB advances it by 2 GiB.
  Result<void> chunkAlloc(uint64_t *address, uint64_t size, bool) override {
    constexpr uint64_t GiB = uint64_t(1) << 30;
    *address = next.fetch_add((size + GiB - 1) / GiB * GiB + GiB);
    return Result<void>::success();
  }
  // Freed ranges are not handed out again, because the counter only grows.
  Result<void> chunkFree(uint64_t, bool) override { return Result<void>::success(); }
  // Both figures are fixed at creation; chunks handed out do not lower the free amount.
  Result<Driver::MemoryInfo> getMemoryInfo() override {
    return Driver::MemoryInfo{totalMemoryAtCreation(), freeMemoryAtCreation()};
  }
  // Defined at the end of the header, where IdleContext is a complete type.
  Result<RCRef<Driver::DeviceContext>> createContext() override;
  Result<uint64_t> getCurrentDriverContext() override { return 0; }
  Result<void> setCurrentDriverContext(uint64_t) override { return Result<void>::success(); }
  Driver::DLPackDevice dlDevice(bool) override { return {1, 0}; }

private:
  Driver::DriverVersion version{"1.0.0"};
  // Starts at 1 TiB, so no chunk gets address zero, and stays a multiple of 1 GiB because it moves
  // in whole GiB. It is atomic so that threads allocating chunks at once get distinct ranges.
  std::atomic<uint64_t> next{uint64_t(1) << 40};
};

class CompleteEvent final : public Driver::DeviceEvent {
public:
  explicit CompleteEvent(RCRef<Driver::Device> device) : DeviceEvent(std::move(device)) {}
  Result<void> synchronize() override { return Result<void>::success(); }
  Result<bool> isReady() override { return true; }
};

class IdleContext final : public Driver::DeviceContext {
public:
  explicit IdleContext(RCRef<Driver::Device> device) : DeviceContext(std::move(device)) {}
  // Handlers still queued run here, while virtual calls on the context still reach this class's
  // overrides.
  ~IdleContext() override { drainEventHandlers(); }

  Result<void> enqueueCopyToDevice(uint64_t, const void *, uint64_t) override { return Result<void>::success(); }
  // The host destination is left unwritten, so its contents mean nothing after a successful
  // return.
  Result<void> enqueueCopyFromDevice(void *, uint64_t, uint64_t) override { return Result<void>::success(); }
  Result<void> enqueueSetMemory(uint64_t, uint64_t, uint64_t, uint32_t) override { return Result<void>::success(); }
  using DeviceContext::loadFunction;
  // Declaring this overload would hide the base's other loadFunction overloads; the using
  // declaration above keeps them callable.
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
    return Result<RCRef<Driver::DeviceStream>>::error("no streams");
  }
  Result<void> synchronize() override { return Result<void>::success(); }
  Result<RCRef<Driver::DeviceEvent>> enqueueEvent() override {
    return RCRef<Driver::DeviceEvent>::adopt(new CompleteEvent(RCRef<Driver::Device>::share(&device())));
  }
  // Nothing is recorded in the given event; its state stays whatever it was.
  Result<void> enqueueEvent(Driver::DeviceEvent &) override { return Result<void>::success(); }
  Result<void> enqueueWaitFor(Driver::DeviceEvent &) override { return Result<void>::success(); }
  Result<void> enqueueWaitFor(Driver::DeviceContext &) override { return Result<void>::success(); }
  Result<RCRef<Driver::DeviceTimer>> startTimer() override { return Result<RCRef<Driver::DeviceTimer>>::error("no"); }
  Result<int64_t> stopTimer(Driver::DeviceTimer &) override { return Result<int64_t>::error("no"); }
  Result<Driver::MemoryInfo> getDeviceMemoryInfo() override { return device().getMemoryInfo(); }
  // Fails without writing the address. Chunks come from the device's chunkAlloc instead.
  Result<void> memAlloc(uint64_t *, uint64_t, Driver::AllocationKind) override {
    return Result<void>::error("no direct allocation");
  }
  Result<void> memFree(uint64_t, Driver::AllocationKind) override { return Result<void>::error("no direct free"); }
  Result<void> memCopyDtoD(Driver::DeviceBuffer &, Driver::DeviceBuffer &, uint64_t, uint64_t, bool) override {
    return Result<void>::success();
  }
  Result<Driver::MappedRegion> memmapFileImpl(const std::string &) override {
    return Result<Driver::MappedRegion>::error("no mapping");
  }
  // Matches the zero that the device's getCurrentDriverContext returns, whatever was set before.
  uint64_t driverContext() override { return 0; }
};

inline Result<RCRef<Driver::DeviceContext>> AddressOnlyDevice::createContext() {
  return RCRef<Driver::DeviceContext>::adopt(new IdleContext(RCRef<Driver::Device>::share(this)));
}

} // namespace Q::Bench

#endif
