//===- test/driver/gpu-common/GPUContextTests.h - What GPU contexts do alike -*- C++ -*-===//
//
// The fixture pieces of the CUDA and HIP context tests, and the tests of
// what both back ends do alike against their fakes, over a GPUContextApi
// that names a back end's API and the fake's entries it checks:
//
//   INSTANTIATE_TEST_SUITE_P(Cuda, GPUContextTest, testing::Values(GPUContextApi{...}));
//
// Devices are made once per process: the instantiation runs as its own
// scenario (see the CMakeLists.txt of the back end's tests).
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TEST_DRIVER_GPU_COMMON_GPUCONTEXTTESTS_H
#define XELRT_TEST_DRIVER_GPU_COMMON_GPUCONTEXTTESTS_H

#include "TAVRIK/lib/Driver/DeviceContext/CompletionFlag.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceEvent.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceStream.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceTimer.h"
#include "test/driver/gpu-common/Contains.h"
#include "test/fakes/gpu/FakeGpuMachine.h"

#include "llvm/ADT/StringRef.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace Q::Testing {

/// A new (uncached) context of GPU \p id of \p api.
inline RCRef<Driver::DeviceContext> makeGPUContext(const char *api, int id = 0) {
  Result<RCRef<Driver::DeviceContext>> made = Driver::DeviceContext::create(api, id);
  EXPECT_TRUE(made) << made.errorText();
  return made ? made.takeValue() : RCRef<Driver::DeviceContext>();
}

/// The maker of DeviceContextContract for the API named \p Api: a new
/// context of the first GPU, so each test has its own.
template <const char *Api> struct GPUContextMaker {
  RCRef<Driver::DeviceContext> make() { return makeGPUContext(Api); }
};

/// The context's stream stays held until the flag reads 1. The flag word
/// outlives the wait: it is freed only after the stream has passed it.
struct HeldStream {
  explicit HeldStream(Driver::DeviceContext &context) {
    Result<RCRef<Driver::CompletionFlag>> made = context.allocateCompletionFlag();
    EXPECT_TRUE(made) << made.errorText();
    flag = made.takeValue();
    stream = context.defaultStream().takeValue();
    EXPECT_TRUE(stream->enqueueWaitOnHostValue(*flag, 1));
  }
  void release() { flag->signal(1); }
  ~HeldStream() {
    release();
    EXPECT_TRUE(stream->synchronize());
  }
  RCRef<Driver::CompletionFlag> flag;
  RCRef<Driver::DeviceStream> stream;
};

/// A back end as the shared context tests see it.
struct GPUContextApi {
  const char *name; // "cuda": the API, and the start of the fake's handle kinds
  const char *streamCreate;
  std::vector<const char *> deviceCopies;      // the entries of a copy between buffers
  std::vector<uint8_t> unsupportedKinds;       // allocation kinds refused (3 only on free)
  std::vector<const char *> allocationEntries; // the allocating and freeing entries
};

class GPUContextTest : public testing::TestWithParam<GPUContextApi> {
protected:
  void SetUp() override {
    context = makeGPUContext(api().name);
    ASSERT_TRUE(context);
  }
  const GPUContextApi &api() const { return GetParam(); }
  std::string hostMemory() const { return std::string(api().name) + "-host-memory"; }
  /// "CUDA", "HIP": the API as the back end's texts name it.
  std::string label() const { return llvm::StringRef(api().name).upper(); }

  RCRef<Driver::DeviceContext> context;
};

TEST_P(GPUContextTest, CompletionFlagsAreMappedHostWordsGivenBackOnRelease) {
  namespace Fake = FakeGpu;
  int64_t hostBefore = Fake::liveHandles(hostMemory());
  Result<RCRef<Driver::CompletionFlag>> flag = context->allocateCompletionFlag();
  ASSERT_TRUE(flag) << flag.errorText();
  EXPECT_EQ(Fake::liveHandles(hostMemory()), hostBefore + 1);
  EXPECT_EQ((*flag)->load(), 0u);
  EXPECT_EQ((*flag)->deviceAddress(), reinterpret_cast<uint64_t>((*flag)->hostWord()));
  (*flag)->signal(7);
  EXPECT_EQ((*flag)->load(), 7u);
  flag->reset();
  EXPECT_EQ(Fake::liveHandles(hostMemory()), hostBefore) << "the flag word goes back";
}

TEST_P(GPUContextTest, DeviceToDeviceCopiesTakeExactlyTheByteCount) {
  namespace Fake = FakeGpu;
  Result<RCRef<Driver::DeviceBuffer>> src = context->enqueueCreateBuffer(64), dst = context->enqueueCreateBuffer(64);
  ASSERT_TRUE(src && dst);
  std::vector<uint8_t> in(64), zeros(64, 0);
  for (int i = 0; i < 64; ++i)
    in[i] = uint8_t(i + 1);
  ASSERT_TRUE(context->enqueueCopyToDevice((*src)->ptr(), in.data(), 64));
  ASSERT_TRUE(context->enqueueCopyToDevice((*dst)->ptr(), zeros.data(), 64));
  ASSERT_TRUE(context->memCopyDtoD(**dst, **src, 8, 16, false));
  std::vector<uint8_t> out(64, 0xEE);
  ASSERT_TRUE(context->enqueueCopyFromDevice(out.data(), (*dst)->ptr(), 64));
  ASSERT_TRUE(context->synchronize());
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 16, in.begin() + 8));
  EXPECT_TRUE(std::all_of(out.begin() + 16, out.end(), [](uint8_t b) { return b == 0; }))
      << "the destination's tail was overwritten";

  // Ranges outside either buffer are refused before anything is enqueued.
  uint64_t srcSize = (*src)->byteSize();
  const uint64_t ranges[][2] = {{srcSize - 8, 16}, {0, srcSize + 1}, {~uint64_t(0) - 4, 8}, {8, ~uint64_t(0)}};
  for (const auto &range : ranges) {
    Fake::clearCallLog();
    Result<void> copied = context->memCopyDtoD(**dst, **src, range[0], range[1], true);
    ASSERT_FALSE(copied);
    EXPECT_TRUE(contains(copied.errorText(), "outside the source or destination")) << copied.errorText();
    for (const char *entry : api().deviceCopies)
      EXPECT_EQ(Fake::callCount(entry), 0u) << entry;
  }
}

TEST_P(GPUContextTest, UnsupportedAllocationKindsAreRefusedWithoutADriverCall) {
  namespace Fake = FakeGpu;
  using Driver::AllocationKind;
  Fake::clearCallLog();
  uint64_t address = 12345;
  Result<void> async = context->memAlloc(&address, 64, AllocationKind::AsyncDevice);
  ASSERT_FALSE(async);
  EXPECT_EQ(std::string(async.errorText()), "Async allocation is not supported for " + label() + " devices");
  for (uint8_t kind : api().unsupportedKinds) {
    SCOPED_TRACE(int(kind));
    if (kind != 3) {
      Result<void> alloc = context->memAlloc(&address, 64, static_cast<AllocationKind>(kind));
      ASSERT_FALSE(alloc) << "nothing allocated read as success";
      EXPECT_TRUE(contains(alloc.errorText(), "unsupported allocation kind")) << alloc.errorText();
    }
    Result<void> freed = context->memFree(4096, static_cast<AllocationKind>(kind));
    ASSERT_FALSE(freed);
    EXPECT_TRUE(contains(freed.errorText(), "unsupported allocation kind")) << freed.errorText();
  }
  EXPECT_EQ(address, 12345u);
  ASSERT_TRUE(context->synchronize());
  for (const char *entry : api().allocationEntries)
    EXPECT_EQ(Fake::callCount(entry), 0u) << entry << " called for a refused kind";
}

TEST_P(GPUContextTest, OperationsReturnTheStickyErrorFirst) {
  namespace Fake = FakeGpu;
  context->setAsyncError(ErrorText::borrowed("kept"));
  Fake::clearCallLog();
  Result<RCRef<Driver::DeviceStream>> stream = context->createStream(0);
  ASSERT_FALSE(stream);
  EXPECT_STREQ(stream.errorText(), "kept");
  EXPECT_EQ(Fake::callCount(api().streamCreate), 0u);
}

TEST_P(GPUContextTest, StreamsOfThePoolAndContextsOnThem) {
  namespace Fake = FakeGpu;
  EXPECT_EQ(context->numStreams(), 1);
  Result<RCRef<Driver::DeviceContext>> same = context->getStream(0);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->get(), context.get());

  Fake::clearCallLog();
  Result<RCRef<Driver::DeviceStream>> created = context->createStream(-1);
  ASSERT_TRUE(created) << created.errorText();
  EXPECT_EQ(Fake::callCount(api().streamCreate), 1u);
  EXPECT_EQ(context->numStreams(), 2);
  Result<RCRef<Driver::DeviceContext>> onIt = context->getStream(1);
  ASSERT_TRUE(onIt) << onIt.errorText();
  EXPECT_NE(onIt->get(), context.get());
  EXPECT_EQ(*(*onIt)->defaultStreamNativeHandle(), (*created)->nativeHandle());
  Result<RCRef<Driver::DeviceContext>> again = context->getStream(1);
  EXPECT_NE(again->get(), onIt->get()) << "each call makes a new context";
  EXPECT_EQ((*onIt)->driverContext(), context->driverContext());
  for (int32_t bad : {2, -1}) {
    Result<RCRef<Driver::DeviceContext>> past = context->getStream(bad);
    ASSERT_FALSE(past);
    EXPECT_EQ(std::string(past.errorText()), "invalid stream id: " + std::to_string(static_cast<uint32_t>(bad)));
  }

  // Work on the two streams is ordered by events.
  Result<RCRef<Driver::DeviceBuffer>> buffer = context->enqueueCreateBuffer(64);
  ASSERT_TRUE(buffer) << buffer.errorText();
  std::vector<uint8_t> in(64, 0x5A), out(64, 0);
  {
    HeldStream held(*context);
    ASSERT_TRUE(context->enqueueCopyToDevice((*buffer)->ptr(), in.data(), 64));
    ASSERT_TRUE((*onIt)->enqueueWaitFor(*context));
    ASSERT_TRUE((*onIt)->enqueueCopyFromDevice(out.data(), (*buffer)->ptr(), 64));
  }
  ASSERT_TRUE((*onIt)->synchronize());
  EXPECT_EQ(out, in);
}

TEST_P(GPUContextTest, AWaitOnAHostValueHoldsTheStreamUntilTheFlagIsWritten) {
  HeldStream held(*context);
  Result<RCRef<Driver::DeviceEvent>> event = context->enqueueEvent();
  ASSERT_TRUE(event) << event.errorText();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(*(*event)->isReady()) << "the work behind the wait ran";
  held.release();
  ASSERT_TRUE((*event)->synchronize());
  EXPECT_TRUE(*(*event)->isReady());
}

TEST_P(GPUContextTest, ObjectsOfAnotherKindAreRefusedNotCast) {
  using namespace Driver;
  const std::string label = this->label();
  Result<RCRef<DeviceContext>> cpu = DeviceContext::create("cpu", 0);
  ASSERT_TRUE(cpu) << cpu.errorText();
  Result<RCRef<DeviceEvent>> cpuEvent = (*cpu)->enqueueEvent();
  Result<RCRef<DeviceTimer>> cpuTimer = (*cpu)->startTimer();
  Result<RCRef<DeviceBuffer>> cpuBuffer = (*cpu)->enqueueCreateBuffer(64);
  Result<RCRef<DeviceBuffer>> ownBuffer = context->enqueueCreateBuffer(64);
  Result<RCRef<DeviceEvent>> ownEvent = context->enqueueEvent();
  Result<RCRef<DeviceStream>> stream = context->defaultStream();
  ASSERT_TRUE(cpuEvent && cpuTimer && cpuBuffer && ownBuffer && ownEvent && stream);
  DeviceEvent &foreign = **cpuEvent;
  struct Case {
    const char *name;
    std::function<Result<void>()> call;
    std::string error;
  };
  const Case cases[] = {
      {"context enqueueEvent", [&] { return context->enqueueEvent(foreign); }, "expected an event of a " + label},
      {"context enqueueWaitFor event", [&] { return context->enqueueWaitFor(foreign); }, "expected an event"},
      {"context enqueueWaitFor context", [&] { return context->enqueueWaitFor(**cpu); }, "expected an event"},
      {"stream eventRecord", [&] { return (*stream)->eventRecord(foreign); }, "expected an event"},
      {"stream waitEvent", [&] { return (*stream)->waitEvent(foreign, 0); }, "expected an event"},
      {"stream enqueueWaitForEvent", [&] { return (*stream)->enqueueWaitForEvent(foreign); }, "expected an event"},
      {"event elapsedTime",
       [&]() -> Result<void> {
         Result<float> time = (*ownEvent)->elapsedTime(foreign);
         return time ? Result<void>::success() : Result<void>(time.takeError());
       },
       "expected an event"},
      {"stopTimer",
       [&]() -> Result<void> {
         Result<int64_t> time = context->stopTimer(**cpuTimer);
         return time ? Result<void>::success() : Result<void>(time.takeError());
       },
       "expected a timer of a " + label + " device"},
      {"memCopyDtoD from a CPU buffer", [&] { return context->memCopyDtoD(**ownBuffer, **cpuBuffer, 0, 64, false); },
       "Not a " + label + " device."},
      {"memCopyDtoD to a CPU buffer", [&] { return context->memCopyDtoD(**cpuBuffer, **ownBuffer, 0, 64, false); },
       "Not a " + label + " device."},
  };
  for (const Case &c : cases) {
    Result<void> result = c.call();
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(contains(result.errorText(), c.error)) << c.name << ": " << result.errorText();
  }
  ASSERT_TRUE(context->synchronize());
}

} // namespace Q::Testing

#endif
