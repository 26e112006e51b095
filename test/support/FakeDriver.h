//===- test/support/FakeDriver.h - A device family for tests -----*- C++ -*-===//
//
// A device, context, stream and event that implement every abstract driver
// operation in the simplest way, so tests reach the shared base bodies for
// real. Events are ready when their context's completion mark says so, and a
// test can make queries fail.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TEST_SUPPORT_FAKEDRIVER_H
#define XELRT_TEST_SUPPORT_FAKEDRIVER_H

#include "TAVRIK/lib/Driver/DeviceContext/Device.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceEvent.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceFunction.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceStream.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceTimer.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverVersion.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace Q::Testing {

// Replaces hardware with host memory, atomics and canned answers, so tests control when work
// completes and which calls fail. A device creates contexts that share it; a context copies at
// once, numbers the events it records and hands out streams. Events compare their number with
// their context's completion mark, which moves only through completeUpTo, called directly, by
// completeAll or on recording with autoComplete. Public flags inject failures, while counters and
// saved arguments show what the code under test asked for.
class FakeDevice : public Driver::Device {
public:
  // Takes the name first, while the constructor below takes the api first; both are strings, so
  // check the order. Both memory figures are zero here and the alignment is 16.
  explicit FakeDevice(llvm::StringRef name = "fake", int32_t id = 0, llvm::StringRef api = "fake")
      : Device(api, name, id, 0, 0, 16) {}
  /// A fake whose memory figures configure its device memory manager.
  FakeDevice(llvm::StringRef api, llvm::StringRef name, int32_t id, uint64_t totalMemory, uint64_t freeMemory,
             uint64_t alignment)
      : Device(api, name, id, totalMemory, freeMemory, alignment) {}

  Result<int32_t> getApiVersion() override { return 1; }
  // Points into this device, so the result is valid only while the device lives.
  Result<const Driver::DriverVersion *> getDriverVersion() override { return &version; }
  Result<void> isCompatible() override { return Result<void>::success(); }
  Result<void> checkHealth() override { return Result<void>::success(); }
  Result<int32_t> computeCapability() override { return 0; }
  // False for every device, this one included.
  Result<bool> canAccess(Device &) override { return false; }
  Result<int32_t> getAttribute(Driver::DeviceAttribute) override { return 0; }
  Result<std::string> getPciBusId() override { return std::string("0000:00:00.0"); }
  int32_t deviceCount() override { return 1; }
  // Fails without writing through the pointer, so a caller must not read an address after the
  // error.
  Result<void> chunkAlloc(uint64_t *, uint64_t, bool) override { return Result<void>::error("no chunks"); }
  Result<void> chunkFree(uint64_t, bool) override { return Result<void>::error("no chunks"); }
  // The figures are fixed and do not follow the memory sizes given to the constructor.
  Result<Driver::MemoryInfo> getMemoryInfo() override {
    if (memoryInfoFails)
      return Result<Driver::MemoryInfo>::error("memory query failed");
    return Driver::MemoryInfo{1024, 512};
  }
  // Defined after FakeContext, because the body needs that class to be complete.
  Result<RCRef<Driver::DeviceContext>> createContext() override;
  Result<uint64_t> getCurrentDriverContext() override {
    // Counted so a test can tell whether the current context was really queried.
    currentQueries.fetch_add(1);
    return current;
  }
  Result<void> setCurrentDriverContext(uint64_t handle) override {
    current = handle;
    return Result<void>::success();
  }
  Driver::DLPackDevice dlDevice(bool) override { return {1, id()}; }

  Driver::DriverVersion version{"1.2.3"};
  bool memoryInfoFails = false;
  uint64_t current = 0;
  std::atomic<int> currentQueries{0};
};

class FakeContext;

/// Ready once its context's completion mark reaches its sequence number, or
/// once \p everything (when given) says all work is done.
class FakeEvent final : public Driver::DeviceEvent {
public:
  // Holds references to the mark and the failure flag, not copies, so later changes reach events
  // already handed out. The owner of these atomics must outlive the event.
  FakeEvent(RCRef<Driver::Device> device, const std::atomic<uint64_t> &completed, uint64_t sequence,
            const std::atomic<bool> &queriesFail, const std::atomic<bool> *everything = nullptr)
      : DeviceEvent(std::move(device)), completed(completed), sequence(sequence), queriesFail(queriesFail),
        everything(everything) {}
  // Returns at once without waiting for the mark, so isReady may still be false afterwards.
  Result<void> synchronize() override { return Result<void>::success(); }
  Result<bool> isReady() override {
    // Tested before the mark, so even a completed event reports the error while the flag is set.
    if (queriesFail.load())
      return Result<bool>::error("event query failed");
    // With the mark at 3, events 1 to 3 are ready and event 4 is not. The acquire loads pair with
    // the store in record and the exchange in completeUpTo, so a thread that sees an event ready
    // also sees what was written before it was marked done.
    return (everything && everything->load(std::memory_order_acquire)) ||
           completed.load(std::memory_order_acquire) >= sequence.load(std::memory_order_acquire);
  }
  /// Recorded again, as the event with sequence number \p next.
  void record(uint64_t next) { sequence.store(next, std::memory_order_release); }

private:
  const std::atomic<uint64_t> &completed;
  // Atomic because record may change it while another thread queries; a higher number can make a
  // ready event pending again.
  std::atomic<uint64_t> sequence;
  const std::atomic<bool> &queriesFail;
  const std::atomic<bool> *everything;
};

class FakeStream final : public Driver::DeviceStream {
public:
  FakeStream(RCRef<Driver::DeviceContext> context, uint64_t handle)
      : DeviceStream(std::move(context)), handle(handle) {}
  Result<void> synchronize() override { return Result<void>::success(); }
  Result<RCRef<Driver::DeviceEvent>> enqueueEvent() override { return Result<RCRef<Driver::DeviceEvent>>::error("no"); }
  Result<void> enqueueFunctionExecDirect(Driver::DeviceFunction &, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                         uint32_t, uint32_t, const Driver::LaunchAttribute *, uint32_t,
                                         void **) override {
    return Result<void>::error("no launches");
  }
  // Leaves the event's number alone, so its readiness does not change; recording through the
  // context is what renumbers it.
  Result<void> eventRecord(Driver::DeviceEvent &) override { return Result<void>::success(); }
  Result<void> waitEvent(Driver::DeviceEvent &, unsigned) override { return Result<void>::success(); }
  Result<void> enqueueWaitForEvent(Driver::DeviceEvent &) override {
    // Only this form of wait is counted, not waitEvent. The counter is shared by all fake streams
    // and nothing here resets it, so tests should compare it with an earlier reading.
    waits.fetch_add(1);
    return Result<void>::success();
  }
  uint64_t nativeHandle() override { return handle; }
  /// Waits queued on any fake stream.
  static inline std::atomic<int> waits{0};

private:
  uint64_t handle;
};

/// A context over host memory: copies and fills happen at once. Each event it
/// records gets the next sequence number; completeUpTo marks work done (or
/// each event is done when recorded, with autoComplete). Safe to use from
/// many threads as far as events go.
class FakeContext : public Driver::DeviceContext {
public:
  explicit FakeContext(RCRef<Driver::Device> device = RCRef<Driver::Device>::adopt(new FakeDevice()))
      : DeviceContext(std::move(device)) {}

  // A device address is a host pointer here, so dst must point to n writable bytes. Only this
  // direction logs its size, in a plain vector, so concurrent copies need a lock of the caller's.
  Result<void> enqueueCopyToDevice(uint64_t dst, const void *src, uint64_t n) override {
    std::memcpy(reinterpret_cast<void *>(dst), src, n);
    copies.push_back(n);
    return Result<void>::success();
  }
  Result<void> enqueueCopyFromDevice(void *dst, uint64_t src, uint64_t n) override {
    std::memcpy(dst, reinterpret_cast<const void *>(src), n);
    return Result<void>::success();
  }
  Result<void> enqueueSetMemory(uint64_t, uint64_t, uint64_t, uint32_t) override { return Result<void>::success(); }
  using DeviceContext::loadFunction;
  Result<RCRef<Driver::DeviceFunction>> loadFunction(llvm::StringRef moduleName, llvm::StringRef functionName,
                                                     llvm::StringRef binary, int32_t maxShared,
                                                     llvm::StringRef debugLevel, int32_t optLevel) override {
    // Saved before the failure is returned, so a test can check which arguments arrived here. The
    // strings are copied so that they do not depend on the caller's storage.
    lastLoad = {moduleName.str(), functionName.str(), binary.str(), maxShared, debugLevel.str(), optLevel};
    return Result<RCRef<Driver::DeviceFunction>>::error("no loading");
  }
  Result<void> enqueueFunctionExecDirect(Driver::DeviceFunction &, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                         uint32_t, uint32_t, const Driver::LaunchAttribute *, uint32_t,
                                         void **) override {
    return Result<void>::error("no launches");
  }
  Result<RCRef<Driver::DeviceStream>> defaultStream() override {
    if (streamFails)
      return Result<RCRef<Driver::DeviceStream>>::error("no stream");
    // Each call makes a new stream object with the same handle, so compare handles rather than
    // object addresses.
    return RCRef<Driver::DeviceStream>::adopt(new FakeStream(RCRef<Driver::DeviceContext>::share(this), streamHandle));
  }
  // Does not move the completion mark: events that are pending stay pending.
  Result<void> synchronize() override { return Result<void>::success(); }
  Result<RCRef<Driver::DeviceEvent>> enqueueEvent() override {
    // Checked before a number is drawn, so a failed recording leaves no gap in the sequence.
    if (eventsFail.load())
      return Result<RCRef<Driver::DeviceEvent>>::error("cannot record an event");
    // The everythingComplete pointer is passed on as it is now, so set it before recording the
    // events it should govern.
    return RCRef<Driver::DeviceEvent>::adopt(new FakeEvent(RCRef<Driver::Device>::share(&device()), completed,
                                                           nextSequence(), queriesFail, everythingComplete));
  }
  /// Records \p event again when it is one of these contexts' events;
  /// other events are left alone.
  Result<void> enqueueEvent(Driver::DeviceEvent &event) override {
    if (eventsFail.load())
      return Result<void>::error("cannot record an event");
    if (auto *fake = dynamic_cast<FakeEvent *>(&event))
      fake->record(nextSequence());
    return Result<void>::success();
  }
  Result<void> enqueueWaitFor(Driver::DeviceEvent &) override { return Result<void>::success(); }
  Result<void> enqueueWaitFor(Driver::DeviceContext &) override { return Result<void>::success(); }
  Result<RCRef<Driver::DeviceTimer>> startTimer() override { return Result<RCRef<Driver::DeviceTimer>>::error("no"); }
  Result<int64_t> stopTimer(Driver::DeviceTimer &) override { return Result<int64_t>::error("no"); }
  bool isCapturing() override { return capturing.load(); }
  // Asks the device, so its memoryInfoFails flag makes this call fail too.
  Result<Driver::MemoryInfo> getDeviceMemoryInfo() override { return device().getMemoryInfo(); }
  Result<void> memAlloc(uint64_t *, uint64_t, Driver::AllocationKind) override {
    return Result<void>::error("no allocation");
  }
  Result<void> memFree(uint64_t, Driver::AllocationKind) override { return Result<void>::error("no allocation"); }
  Result<void> memCopyDtoD(Driver::DeviceBuffer &, Driver::DeviceBuffer &, uint64_t, uint64_t, bool) override {
    return Result<void>::error("no copies");
  }
  Result<Driver::MappedRegion> memmapFileImpl(const std::string &) override {
    return Result<Driver::MappedRegion>::error("no mapping");
  }
  uint64_t driverContext() override { return nativeContext; }

  /// Marks the work of the first \p count recorded events as done.
  void completeUpTo(uint64_t count) {
    // The mark only rises. A failed exchange reloads seen, and the loop ends once the mark has
    // reached count: with the mark at 5, a count of 3 changes nothing; with it at 3, a count of 5
    // raises it to 5.
    uint64_t seen = completed.load();
    while (seen < count && !completed.compare_exchange_weak(seen, count))
      ;
  }
  // Covers the events counted at this load; one recorded later stays pending unless autoComplete
  // is set.
  void completeAll() { completeUpTo(recorded.load()); }
  uint64_t eventsRecorded() const { return recorded.load(); }

  struct Load {
    std::string moduleName, functionName, binary;
    int32_t maxShared = 0;
    std::string debugLevel;
    int32_t optLevel = 0;
  };
  Load lastLoad;
  std::vector<uint64_t> copies;
  std::atomic<bool> capturing{false};
  std::atomic<bool> eventsFail{false};
  std::atomic<bool> autoComplete{false};
  bool streamFails = false;
  std::atomic<bool> queriesFail{false};
  /// When set, every event of this context is complete once it is.
  const std::atomic<bool> *everythingComplete = nullptr;
  uint64_t streamHandle = 7;
  uint64_t nativeContext = 0x1000;

private:
  /// The sequence number of an event recorded now.
  uint64_t nextSequence() {
    // fetch_add returns the old count, so the first event gets 1 and is pending while the mark is
    // 0. Concurrent callers get different numbers.
    uint64_t sequence = recorded.fetch_add(1) + 1;
    // Raising the mark to this number also completes earlier events that were still pending:
    // recording event 4 this way makes 1 to 3 ready as well.
    if (autoComplete.load())
      completeUpTo(sequence);
    return sequence;
  }

  std::atomic<uint64_t> completed{0};
  std::atomic<uint64_t> recorded{0};
};

// Inline because this header may be included by several sources, each of which would otherwise
// define the function again.
inline Result<RCRef<Driver::DeviceContext>> FakeDevice::createContext() {
  return RCRef<Driver::DeviceContext>::adopt(new FakeContext(RCRef<Driver::Device>::share(this)));
}

} // namespace Q::Testing

#endif
