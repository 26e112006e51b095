//===- test/driver/hip/HIPContextTest.cpp - HIP contexts on the fake machine -===//
//
// Contexts, memory, copies and fills, streams, events and timers of the HIP
// back end against the fake libamdhip64.so, whose streams run their work in
// order on worker threads. Devices are made once per process: each suite
// runs as its own process (see CMakeLists.txt) on the machine it configures.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/CompletionFlag.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceEvent.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceFunction.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceGraph.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceStream.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceTimer.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceEvent.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceFunction.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceGraph.h"
#include "TAVRIK/lib/Driver/DeviceContext/LaunchAttribute.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManager.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerFactory.h"
#include "TAVRIK/lib/Driver/DeviceContext/StreamRecorder.h"
#include "test/driver/cuda/GPUTestSupport.h"
#include "test/driver/gpu-common/Contains.h"
#include "test/driver/gpu-common/GPUContextTests.h"
#include "test/fakes/gpu/FakeGpuMachine.h"
#include "test/support/DeviceContextContract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Q;
using namespace Q::Driver;
namespace Fake = Q::Testing::FakeGpu;

namespace Q::Testing {
// A string literal cannot be a template argument, but a named array with static storage can. That
// is why the API name is held here before it is passed to GPUContextMaker.
constexpr char HipApi[] = "hip";
INSTANTIATE_TYPED_TEST_SUITE_P(Hip, DeviceContextContract, GPUContextMaker<HipApi>);
// The shared GPU tests take runtime entry points as strings, so this row gives them the HIP
// spellings. An entry point that the back end starts calling under another name has to be changed
// here too.
INSTANTIATE_TEST_SUITE_P(Hip, GPUContextTest,
                         testing::Values(GPUContextApi{"hip",
                                                       "hipStreamCreateWithPriority",
                                                       {"hipMemcpyDtoDAsync"},
                                                       {0, 3, 5, 7},
                                                       {"hipMalloc", "hipHostMalloc", "hipFree", "hipHostFree"}}));
} // namespace Q::Testing

namespace {

/// The default machine with a small AMD GPU: without the virtual-memory
/// arena the memory manager takes one chunk of nearly all free memory, which
/// a sanitizer's allocator would refuse at the default size.
class SmallAmdMachine : public testing::Environment {
public:
  // Runs once, after static initialisation and before the first suite's SetUpTestSuite, so no
  // device exists yet when the machine is configured. Only the AMD entries are shrunk, to 2 GiB
  // total and 1 GiB free. Other GPUs of the default machine stay as they are, and the replay test
  // relies on one of them for its CUDA stream.
  void SetUp() override {
    Fake::Machine machine = Fake::defaultMachine();
    for (Fake::Gpu &gpu : machine.amd) {
      gpu.totalMemory = 2ull << 30;
      gpu.freeMemory = 1ull << 30;
    }
    Fake::configure(machine);
  }
};
// The variable exists so that its initialiser registers the environment before main runs.
// GoogleTest takes ownership of the object and deletes it, so nothing here may do so.
testing::Environment *const smallAmdMachine = testing::AddGlobalTestEnvironment(new SmallAmdMachine);

using Q::Testing::contains;

// Creates the context through the generic factory and narrows it to the HIP type. A failed
// creation is passed on as null before cast would dereference it, so a caller that cannot go on
// without a context has to check. The result holds its own reference, because the local one is
// dropped on return.
RCRef<HIPDeviceContext> makeContext(int id = 0) {
  RCRef<DeviceContext> made = Q::Testing::makeGPUContext("hip", id);
  return made ? RCRef<HIPDeviceContext>::share(HIPDeviceContext::cast(*made)) : nullptr;
}

/// The calls of the fake's log that are stream operations of a fill.
std::vector<std::string> fillCalls() {
  // Searching backwards from position 0 can match only at the start of the string, which makes
  // this a prefix test. Plain copies to and from the device match "hipMemcpy" as well, so a test
  // has to clear the log right before the fill and read it before copying anything back.
  std::vector<std::string> calls;
  for (const std::string &call : Fake::callLog())
    if (call.rfind("hipMemset", 0) == 0 || call.rfind("hipMemcpy", 0) == 0)
      calls.push_back(call);
  return calls;
}

TEST(HipContext, CreationMakesOneStreamAndTheHandleIsTheOffsetOrdinal) {
  RCRef<HIPDeviceContext> context = makeContext();
  ASSERT_TRUE(context);
  // The handle is this base plus the device ordinal. Ordinal 0 gives 332819, and the four-GPU test
  // below expects 332822 for ordinal 3.
  EXPECT_EQ(context->driverContext(), 332819u);
  EXPECT_EQ(context->numStreams(), 1);
  EXPECT_EQ(*context->defaultStreamNativeHandle(), reinterpret_cast<uint64_t>(context->nativeStream()));
  // The generic binding goes through the device's handle form.
  Result<uint64_t> current = context->device().getCurrentDriverContext();
  ASSERT_TRUE(current) << current.errorText();
  EXPECT_EQ(*current, context->driverContext());
  EXPECT_FALSE(context->isDevicePointer(0));
  Result<RCRef<DeviceBuffer>> buffer = context->enqueueCreateBuffer(64);
  ASSERT_TRUE(buffer);
  // A false answer says nothing about where an address lives: this one comes from a live device
  // buffer and gets the same answer as address 0.
  EXPECT_FALSE(context->isDevicePointer((*buffer)->ptr())) << "the HIP context keeps the base answer";
  Result<MappedRegion> mapped = context->memmapFileImpl("/dev/null");
  ASSERT_FALSE(mapped);
  EXPECT_STREQ(mapped.errorText(), "Unimplemented for HIP devices");
}

TEST(HipContext, BuffersComeThroughTheMemoryManagerAndFlagsFromMappedHostMemory) {
  RCRef<HIPDeviceContext> context = makeContext();
  MemoryManager &manager = getDeviceMemoryManager(context->device());
  Result<RCRef<DeviceBuffer>> buffer = context->enqueueCreateBuffer(1 << 20);
  ASSERT_TRUE(buffer) << buffer.errorText();
  // The manager's mode depends on the environment the process was started with, so the test
  // accepts either backing: mapped granules in arena mode, a plain runtime allocation otherwise.
  if (manager.inArenaMode())
    EXPECT_GT(Fake::liveHandles("hip-vmm-allocation"), 0);
  else
    EXPECT_GT(Fake::liveHandles("hip-device-memory"), 0);
  Result<RCRef<DeviceBuffer>> host = context->createHostBuffer(4096);
  ASSERT_TRUE(host) << host.errorText();
  EXPECT_TRUE((*host)->isHost());

  // A flag's word is one host allocation of the runtime.
  int64_t hostBefore = Fake::liveHandles("hip-host-memory");
  Fake::clearCallLog();
  Result<RCRef<CompletionFlag>> flag = context->allocateCompletionFlag();
  ASSERT_TRUE(flag) << flag.errorText();
  EXPECT_EQ(Fake::callCount("hipHostMalloc"), 1u);
  // The arrow on the Result reaches the reference, not the flag, so this drops the last holder and
  // with it the flag. Reaching the flag itself would take (*flag)->.
  flag->reset();
  EXPECT_EQ(Fake::liveHandles("hip-host-memory"), hostBefore) << "the flag word goes back";

  // A failed device-pointer query frees the word and names the error.
  Fake::failNext("hipHostGetDevicePointer", 1);
  Result<RCRef<CompletionFlag>> failed = context->allocateCompletionFlag();
  ASSERT_FALSE(failed);
  EXPECT_STREQ(failed.errorText(), "hipHostGetDevicePointer failed for CompletionFlag: hipErrorInvalidValue");
  EXPECT_EQ(Fake::liveHandles("hip-host-memory"), hostBefore);
  // This code has no name in the runtime, so the message falls back to "(unknown)" while still
  // saying which call failed. The word must be freed on this path as well.
  Fake::failNext("hipHostGetDevicePointer", 987654);
  failed = context->allocateCompletionFlag();
  ASSERT_FALSE(failed);
  EXPECT_STREQ(failed.errorText(), "hipHostGetDevicePointer failed for CompletionFlag: (unknown)");
  EXPECT_EQ(Fake::liveHandles("hip-host-memory"), hostBefore);
}

// VORLANT_DEVICE_CONTEXT_MEMORY_MANAGER_VMM=1 is set by the test's entry.
TEST(HipVmmArena, BuffersAreMappedGranulesOfTheArena) {
  RCRef<HIPDeviceContext> context = makeContext();
  ASSERT_TRUE(getDeviceMemoryManager(context->device()).inArenaMode());
  // Measured before the buffer exists, so the growth checked below comes from that buffer:
  // creating it maps further granules.
  int64_t granules = Fake::liveHandles("hip-vmm-allocation");
  {
    Result<RCRef<DeviceBuffer>> buffer = context->enqueueCreateBuffer(1 << 20);
    ASSERT_TRUE(buffer) << buffer.errorText();
    EXPECT_GT(Fake::liveHandles("hip-vmm-allocation"), granules);
    // The two patterns differ in every byte, so a copy back that did nothing would leave zeros and
    // fail the comparison.
    std::vector<uint8_t> in(1 << 20, 0x3C), out(1 << 20, 0);
    ASSERT_TRUE(context->enqueueCopyToDevice((*buffer)->ptr(), in.data(), in.size()));
    ASSERT_TRUE(context->enqueueCopyFromDevice(out.data(), (*buffer)->ptr(), out.size()));
    ASSERT_TRUE(context->synchronize());
    EXPECT_EQ(out, in);
  }
  EXPECT_EQ(Fake::liveHandles("hip-device-memory"), 0) << "no chunk outside the arena";
}

TEST(HipContext, AnEightByteFillWithDifferentHalvesDoublesItsPrefix) {
  RCRef<HIPDeviceContext> context = makeContext();
  // The buffer holds six 8-byte elements, but the fill below covers five. The sixth is a guard.
  Result<RCRef<DeviceBuffer>> buffer = context->enqueueCreateBuffer(48);
  ASSERT_TRUE(buffer);
  uint64_t base = (*buffer)->ptr();
  std::vector<uint8_t> guard(48, 0xAB);
  // Puts 0xAB in all 48 bytes first, so that a fill running past byte 40 would show up in the last
  // element.
  ASSERT_TRUE(context->enqueueCopyToDevice(base, guard.data(), guard.size()));
  const uint64_t value = 0x1122334455667788ull;
  Fake::clearCallLog();
  ASSERT_TRUE(context->enqueueSetMemory(base, 40, value, 8));
  // The halves 0x11223344 and 0x55667788 differ, so no single 32-bit fill can write the value. Two
  // 32-bit sets make the first element, and copies then grow the finished prefix from 1 to 2 to 4
  // to 5 elements. The last copy is cut to the one element still needed, which keeps the fill
  // inside its 40 bytes.
  EXPECT_EQ(fillCalls(), (std::vector<std::string>{"hipMemsetD32Async", "hipMemsetD32Async", "hipMemcpyDtoDAsync",
                                                   "hipMemcpyDtoDAsync", "hipMemcpyDtoDAsync"}));
  std::vector<uint64_t> out(6, 0);
  ASSERT_TRUE(context->enqueueCopyFromDevice(out.data(), base, 48));
  ASSERT_TRUE(context->synchronize());
  // Checks elements 0 to 4, the filled ones. Element 5 is compared with the guard pattern
  // separately.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(out[i], value) << "element " << i;
  uint64_t untouched = 0;
  std::memset(&untouched, 0xAB, 8);
  EXPECT_EQ(out[5], untouched) << "the fill ran past its end";

  // 2 + ceil(log2 n) stream operations for n elements.
  Result<RCRef<DeviceBuffer>> large = context->enqueueCreateBuffer(8 * 1000);
  ASSERT_TRUE(large);
  // The counts cover a single element, which needs no copy at all, exact powers of two, and their
  // neighbours, where the last copy is a partial one. For 1000 elements the expected number is 2 +
  // 10 = 12.
  for (uint64_t n : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 1000u}) {
    SCOPED_TRACE(n);
    Fake::clearCallLog();
    ASSERT_TRUE(context->enqueueSetMemory((*large)->ptr(), 8 * n, value, 8));
    uint64_t log2 = 0;
    // Finds the smallest exponent whose power of two is not below n. For 8 it stops at 3, giving 5
    // operations; for 9 it goes on to 4, since 8 < 9, giving 6.
    while ((uint64_t(1) << log2) < n)
      ++log2;
    // Must be read before the copy back below, whose own call would be counted as part of the
    // fill.
    EXPECT_EQ(fillCalls().size(), 2 + log2);
    std::vector<uint64_t> back(n, 0);
    ASSERT_TRUE(context->enqueueCopyFromDevice(back.data(), (*large)->ptr(), 8 * n));
    ASSERT_TRUE(context->synchronize());
    EXPECT_EQ(std::count(back.begin(), back.end(), value), static_cast<long>(n));
  }

  // An empty fill issues nothing but is still recorded.
  Result<RCRef<DeviceStream>> stream = context->defaultStream();
  (*stream)->startRecording();
  Fake::clearCallLog();
  ASSERT_TRUE(context->enqueueSetMemory(base, 0, value, 8));
  EXPECT_TRUE(fillCalls().empty());
  // Ends the recording begun above and hands over what it gathered. The empty fill has to appear
  // in it although the runtime saw nothing.
  std::vector<RecordedOp> recorded = (*stream)->takeRecording();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].kind, RecordedOp::Fill);
  // The name is the record's label, not proof of a runtime call: the log checked just above is
  // empty.
  EXPECT_EQ(recorded[0].name, "hipMemset");
  EXPECT_EQ(recorded[0].fillValue, value);
}

TEST(HipContext, FillWidthsAndTheStickyErrorTheFillLeaves) {
  RCRef<HIPDeviceContext> context = makeContext();
  Result<RCRef<DeviceBuffer>> buffer = context->enqueueCreateBuffer(64);
  ASSERT_TRUE(buffer);
  // One refused fill: its length in bytes, the size of the value in bytes, and the exact text
  // expected.
  struct Case {
    uint64_t bytes;
    uint32_t width;
    const char *error;
  };
  // The first three rows have a length of 64, so it is the value size that is refused; a size of 0
  // must be caught before it is used as a divisor. The other rows pair a supported size with a
  // length it does not divide: 6 leaves 2 over 4, 12 leaves 4 over 8, and 3 leaves 1 over 2.
  const Case cases[] = {{64, 3, "unsupported valSize"},
                        {64, 16, "unsupported valSize"},
                        {64, 0, "unsupported valSize"},
                        {6, 4, "byteSize of buffer is misaligned"},
                        {12, 8, "byteSize of buffer is misaligned"},
                        {3, 2, "byteSize of buffer is misaligned"}};
  for (const Case &c : cases) {
    Result<void> filled = context->enqueueSetMemory((*buffer)->ptr(), c.bytes, 0, c.width);
    ASSERT_FALSE(filled) << c.width;
    EXPECT_STREQ(filled.errorText(), c.error);
  }
  // Equal halves take one 32-bit fill.
  Fake::clearCallLog();
  // Both halves are 5, so the 64 bytes are simply sixteen 32-bit words of 5. One call does it,
  // with no prefix to double.
  ASSERT_TRUE(context->enqueueSetMemory((*buffer)->ptr(), 64, 0x0000000500000005ull, 8));
  EXPECT_EQ(fillCalls(), std::vector<std::string>{"hipMemsetD32Async"});

  // The fill neither reports nor clears a sticky error, nor binds.
  context->setAsyncError(ErrorText::borrowed("kept"));
  Fake::clearCallLog();
  EXPECT_TRUE(context->enqueueSetMemory((*buffer)->ptr(), 64, 1, 1));
  // A fill makes no device query or switch of its own, unlike the operations tested in
  // OperationsBindEveryTime.
  EXPECT_EQ(Fake::callCount("hipSetDevice") + Fake::callCount("hipGetDevice"), 0u);
  // The error set before the fill surfaces here, at the next operation that reports it. Reporting
  // also clears it, which is why the second synchronise below succeeds.
  Result<void> next = context->synchronize();
  ASSERT_FALSE(next);
  EXPECT_STREQ(next.errorText(), "kept");
  ASSERT_TRUE(context->synchronize());
}

TEST(HipContext, CopiesFromAnotherContextFollowItsStreamAndItsError) {
  RCRef<HIPDeviceContext> context = makeContext();
  Result<RCRef<DeviceBuffer>> dst = context->enqueueCreateBuffer(64);
  ASSERT_TRUE(dst);

  // The source's sticky error, not this context's.
  RCRef<HIPDeviceContext> other = makeContext();
  Result<RCRef<DeviceBuffer>> foreign = other->enqueueCreateBuffer(64);
  ASSERT_TRUE(foreign);
  other->setAsyncError(ErrorText::borrowed("source kept"));
  // The copy looks at the source context's error and fails with it. Doing so also clears it: the
  // same copy succeeds a few lines further down.
  Result<void> copied = context->memCopyDtoD(**dst, **foreign, 0, 16, true);
  ASSERT_FALSE(copied);
  EXPECT_STREQ(copied.errorText(), "source kept");
  EXPECT_TRUE(context->synchronize()) << "this context had no error";

  // Ordered against the source's stream: an event there, a wait here, and back.
  Fake::clearCallLog();
  ASSERT_TRUE(context->memCopyDtoD(**dst, **foreign, 0, 16, true));
  // One wait holds the copy until the source's earlier work is done. The other holds the source's
  // later work until the copy has read the memory. Dropping either would let one stream touch the
  // buffer while the other still uses it.
  EXPECT_EQ(Fake::callCount("hipStreamWaitEvent"), 2u);
  ASSERT_TRUE(context->synchronize());
  ASSERT_TRUE(other->synchronize());
}

TEST(HipContext, DeviceAndPinnedHostAllocations) {
  RCRef<HIPDeviceContext> context = makeContext();
  // Baselines are needed because the context may already hold memory of either kind.
  int64_t device = Fake::liveHandles("hip-device-memory"), host = Fake::liveHandles("hip-host-memory");
  uint64_t deviceAddress = 0, hostAddress = 0;
  ASSERT_TRUE(context->memAlloc(&deviceAddress, 64, AllocationKind::Device));
  ASSERT_TRUE(context->memAlloc(&hostAddress, 64, AllocationKind::PinnedHost));
  EXPECT_EQ(Fake::liveHandles("hip-device-memory"), device + 1);
  EXPECT_EQ(Fake::liveHandles("hip-host-memory"), host + 1);
  // The kind passed here must match the one given to memAlloc, since device and host memory go
  // back through different runtime calls. The counts are checked with no synchronise in between.
  ASSERT_TRUE(context->memFree(deviceAddress, AllocationKind::Device));
  ASSERT_TRUE(context->memFree(hostAddress, AllocationKind::PinnedHost));
  EXPECT_EQ(Fake::liveHandles("hip-device-memory"), device) << "device memory goes at once";
  EXPECT_EQ(Fake::liveHandles("hip-host-memory"), host);
}

TEST(HipContext, StreamPriorityRangeAndExternalStreams) {
  RCRef<HIPDeviceContext> context = makeContext();
  int least = 7, greatest = 7;
  ASSERT_TRUE(context->streamPriorityRange(&least, &greatest));
  // HIP priorities run downwards: a numerically smaller value is more urgent, so the greatest
  // priority is the smaller number.
  EXPECT_LE(greatest, least);

  // An external stream is used, never destroyed.
  int32_t streams = context->numStreams();
  hipStream_t external = nullptr;
  // Made straight through the runtime table, so the context knows nothing of this stream and the
  // test owns it.
  ASSERT_EQ(context->runtimeApi().hipStreamCreate(&external), hipSuccess);
  {
    Result<RCRef<DeviceStream>> wrapped = context->createExternalStream(reinterpret_cast<uint64_t>(external));
    ASSERT_TRUE(wrapped);
    EXPECT_EQ((*wrapped)->nativeHandle(), reinterpret_cast<uint64_t>(external));
    ASSERT_TRUE((*wrapped)->synchronize());
    // Cleared as the last step of the block, so the destroy count after it covers just the release
    // of the wrapper.
    Fake::clearCallLog();
  }
  EXPECT_EQ(Fake::callCount("hipStreamDestroy"), 0u);
  EXPECT_EQ(context->numStreams(), streams) << "an external stream is not the pool's";
  // The wrapper left the stream alive, so its owner has to destroy it. Otherwise it would stay
  // among the fake's live handles.
  ASSERT_EQ(context->runtimeApi().hipStreamDestroy(external), hipSuccess);
}

TEST(HipContext, ThreadsGrowThePoolAndWorkOnItsStreamsAtOnce) {
  RCRef<HIPDeviceContext> context = makeContext();
  // Counted after the context was made, so its first stream is already included. That matters for
  // the last check of this test.
  int64_t streams = Fake::liveHandles("hip-stream");
  constexpr int Threads = 4, PerThread = 3;
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < PerThread; ++i) {
        // The returned reference is dropped at the end of the round, yet the stream stays: the
        // pool keeps it until the last context goes. An ASSERT here leaves just this thread's
        // lambda, so the joins below still happen.
        Result<RCRef<DeviceStream>> created = context->createStream(0);
        ASSERT_TRUE(created) << created.errorText();
        // The pool does not shrink while a context is alive, so an index read here stays valid
        // even if other threads add streams before it is used.
        int32_t id = context->numStreams() - 1; // some stream of the pool, perhaps another thread's
        Result<RCRef<DeviceContext>> on = context->getStream(id);
        ASSERT_TRUE(on) << on.errorText();
        Result<RCRef<DeviceBuffer>> buffer = (*on)->enqueueCreateBuffer(256);
        ASSERT_TRUE(buffer);
        // The byte is unique to the thread and round, from 0 for the first up to 3 * 16 + 2 = 50,
        // so data from another thread's buffer would not compare equal.
        std::vector<uint8_t> in(256, uint8_t(t * 16 + i)), out(256, 0);
        ASSERT_TRUE((*on)->enqueueCopyToDevice((*buffer)->ptr(), in.data(), 256));
        ASSERT_TRUE((*on)->enqueueCopyFromDevice(out.data(), (*buffer)->ptr(), 256));
        ASSERT_TRUE((*on)->synchronize());
        EXPECT_EQ(out, in);
      }
    });
  for (std::thread &thread : threads)
    thread.join();
  // The context's own stream plus 4 * 3 created ones makes 13.
  EXPECT_EQ(context->numStreams(), 1 + Threads * PerThread);
  EXPECT_EQ(Fake::liveHandles("hip-stream"), streams + Threads * PerThread);
  context.reset();
  // One below the baseline, because the baseline included the stream that came with the context.
  EXPECT_EQ(Fake::liveHandles("hip-stream"), streams - 1) << "the pool went with its last context";
}

TEST(HipContext, TheLastContextReleaseSynchronisesAndDestroysEveryPoolStreamOnce) {
  int64_t streams = Fake::liveHandles("hip-stream");
  {
    RCRef<HIPDeviceContext> context = makeContext();
    ASSERT_TRUE(context->createStream(0));
    ASSERT_TRUE(context->createStream(0));
    // The stream made with the context is 0 and the two created ones are 1 and 2, so this is a
    // context on the newest stream. It shares the pool with the first and keeps it alive.
    Result<RCRef<DeviceContext>> second = context->getStream(2);
    ASSERT_TRUE(second);
    EXPECT_EQ(Fake::liveHandles("hip-stream"), streams + 3);
    Fake::clearCallLog();
    // Not the last holder. The pool is torn down at the closing brace, when the second context
    // goes.
    context.reset();
    EXPECT_EQ(Fake::callCount("hipStreamDestroy"), 0u) << "the second context still holds the pool";
  }
  EXPECT_EQ(Fake::callCount("hipStreamDestroy"), 3u);
  EXPECT_EQ(Fake::liveHandles("hip-stream"), streams);
  // Keeps just the synchronise and destroy calls since the log was cleared, in the order they were
  // made.
  std::vector<std::string> order;
  for (const std::string &call : Fake::callLog())
    if (call == "hipStreamSynchronize" || call == "hipStreamDestroy")
      order.push_back(call);
  // This has to be fatal: with fewer than six entries the unsigned subtraction below would wrap
  // and index far out of range.
  ASSERT_GE(order.size(), 6u);
  // Looks at the last six entries, three pairs for three streams, since other synchronises may
  // come before them. With eight entries the pairs start at 2, 4 and 6. A stream must be drained
  // before it is destroyed.
  for (size_t i = order.size() - 6; i < order.size(); i += 2) {
    EXPECT_EQ(order[i], "hipStreamSynchronize");
    EXPECT_EQ(order[i + 1], "hipStreamDestroy");
  }
}

TEST(HipContext, EveryEventIsDestroyedWhenReleased) {
  RCRef<HIPDeviceContext> context = makeContext();
  int64_t live = Fake::liveHandles("hip-event");
  {
    Result<RCRef<DeviceEvent>> first = context->enqueueEvent(), second = context->enqueueEvent();
    ASSERT_TRUE(first && second);
    Result<RCRef<DeviceStream>> stream = context->defaultStream();
    Result<RCRef<DeviceEvent>> third = (*stream)->enqueueEvent();
    ASSERT_TRUE(third);
    EXPECT_EQ(Fake::liveHandles("hip-event"), live + 3);
    ASSERT_TRUE(context->synchronize());
    // The inner dereferences reach the event; the outer one takes the answer out of the Result,
    // which would also hold a failed query.
    EXPECT_TRUE(*(*first)->isReady());
    // Cleared just before the three events go out of scope, so the count below is of their
    // destruction alone.
    Fake::clearCallLog();
  }
  EXPECT_EQ(Fake::callCount("hipEventDestroy"), 3u);
  EXPECT_EQ(Fake::liveHandles("hip-event"), live);
  Fake::clearCallLog();
  // The returned event is a temporary and is gone by the end of the statement. The fresh create
  // call shows that the three released earlier were not kept for reuse.
  ASSERT_TRUE(context->enqueueEvent());
  EXPECT_EQ(Fake::callCount("hipEventCreateWithFlags"), 1u) << "no event is reused";

  // Untimed events have no elapsed time; timed ones do.
  Result<RCRef<DeviceEvent>> untimed = context->eventCreate(false), timed = context->eventCreate(true),
                             later = context->eventCreate(true);
  ASSERT_TRUE(untimed && timed && later);
  ASSERT_TRUE(context->enqueueEvent(**untimed));
  ASSERT_TRUE(context->enqueueEvent(**timed));
  ASSERT_TRUE(context->enqueueEvent(**later));
  // Waiting for the last event is enough: the stream runs in order, so the two recorded before it
  // have completed as well.
  ASSERT_TRUE((*later)->synchronize());
  // Both events must be timed. One untimed event is enough to turn the measurement into an error.
  EXPECT_FALSE((*untimed)->elapsedTime(**timed));
  Result<float> elapsed = (*timed)->elapsedTime(**later);
  ASSERT_TRUE(elapsed) << elapsed.errorText();
  EXPECT_GE(*elapsed, 0.0f);
}

TEST(HipContext, EventsRecordedWhileCapturingAreReadyAtOnce) {
  RCRef<HIPDeviceContext> context = makeContext();
  const HipRuntimeApi &api = context->runtimeApi();
  ASSERT_EQ(api.hipStreamBeginCapture(context->nativeStream(), static_cast<hipStreamCaptureMode>(2)), hipSuccess);
  EXPECT_TRUE(context->isCapturing());
  Fake::clearCallLog();
  // On a capturing stream the record becomes part of the graph and does not run, so there is no
  // completion to ask the runtime about. The event answers ready by itself, which the zero
  // hipEventQuery calls confirm.
  Result<RCRef<DeviceEvent>> event = context->enqueueEvent();
  ASSERT_TRUE(event) << event.errorText();
  EXPECT_TRUE(*(*event)->isReady());
  EXPECT_EQ(Fake::callCount("hipEventQuery"), 0u);
  event->reset();
  hipGraph_t graph = nullptr;
  ASSERT_EQ(api.hipStreamEndCapture(context->nativeStream(), &graph), hipSuccess);
  EXPECT_FALSE(context->isCapturing());
  // The capture may hand back no graph, so it is destroyed only if there is one.
  if (graph)
    ASSERT_EQ(api.hipGraphDestroy(graph), hipSuccess);
}

TEST(HipContext, HostFunctionsRunInStreamOrderOnARuntimeThread) {
  RCRef<HIPDeviceContext> context = makeContext();
  // Written by the callbacks on the runtime's thread and read here without a lock. That works
  // because the callbacks run one at a time and synchronize returns after the last of them. The
  // object must outlive the queued work.
  struct Seen {
    std::thread::id thread;
    std::vector<int> order;
  } seen;
  Result<RCRef<DeviceStream>> stream = context->defaultStream();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE((*stream)->enqueueHostFunc(
        [](void *data) {
          auto *seen = static_cast<Seen *>(data);
          seen->thread = std::this_thread::get_id();
          // Appends the number of calls so far, so three calls give 0, 1, 2.
          seen->order.push_back(int(seen->order.size()));
        },
        &seen));
  ASSERT_TRUE(context->synchronize());
  // A default id would mean that no callback ran at all.
  EXPECT_NE(seen.thread, std::thread::id());
  EXPECT_NE(seen.thread, std::this_thread::get_id());
  EXPECT_EQ(seen.order, (std::vector<int>{0, 1, 2}));
}

TEST(HipContext, TimersMeasureTheWorkBetweenStartAndStop) {
  RCRef<HIPDeviceContext> context = makeContext();
  // Taken before the timer exists, so it serves both the release check and the failure cases
  // below.
  int64_t live = Fake::liveHandles("hip-event");
  Result<RCRef<DeviceTimer>> timer = context->startTimer();
  ASSERT_TRUE(timer) << timer.errorText();
  Result<RCRef<DeviceStream>> stream = context->defaultStream();
  // Gives the stream 30 ms of work between the two ends of the timer.
  ASSERT_TRUE(
      (*stream)->enqueueHostFunc([](void *) { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }, nullptr));
  Result<int64_t> elapsed = context->stopTimer(**timer);
  ASSERT_TRUE(elapsed) << elapsed.errorText();
  // The bound is 25 ms, slightly under the sleep to allow for clock granularity. A result left in
  // milliseconds would be about 30 and fail. The upper bound is loose, so a slow machine does not
  // break the test.
  EXPECT_GE(*elapsed, 25'000'000) << "nanoseconds from milliseconds";
  EXPECT_LT(*elapsed, 60'000'000'000);
  timer->reset();
  EXPECT_EQ(Fake::liveHandles("hip-event"), live) << "the timer's events are destroyed with it";

  // Failures leave no event behind.
  struct Case {
    const char *entry;
    unsigned nth;
  };
  // The cases stop startTimer at successive stages: before any event exists, with the first one
  // made, and with the events made but the recording refused. Whatever exists at that point must
  // be destroyed before the error is returned.
  for (const Case &c :
       {Case{"hipEventCreateWithFlags", 1}, Case{"hipEventCreateWithFlags", 2}, Case{"hipEventRecord", 1}}) {
    SCOPED_TRACE(std::string(c.entry) + " " + std::to_string(c.nth));
    Fake::failNth(c.entry, c.nth, 1);
    EXPECT_FALSE(context->startTimer());
    // Removes an injected failure that was not reached, so it cannot hit a later round.
    Fake::clearFailures();
    EXPECT_EQ(Fake::liveHandles("hip-event"), live);
  }
  // Here the event has been created and it is the recording that fails, so enqueueEvent has to
  // release it on its way out.
  Fake::failNext("hipEventRecord", 1);
  EXPECT_FALSE(context->enqueueEvent());
  EXPECT_EQ(Fake::liveHandles("hip-event"), live);
}

TEST(HipContext, LaunchAttributesAreRefusedBeforeTheStickyError) {
  RCRef<HIPDeviceContext> context = makeContext();
  Result<RCRef<DeviceEvent>> anything = context->enqueueEvent(); // no function can be loaded
  ASSERT_TRUE(anything);
  context->setAsyncError(ErrorText::borrowed("kept"));
  LaunchAttribute attribute{};
  // The least a DeviceFunction needs to be constructed. It is not a HIP function, yet the launch
  // complains about the attributes, so that check comes before the one on the function's kind.
  struct NoFunction : DeviceFunction {
    NoFunction(RCRef<DeviceContext> context) : DeviceFunction(std::move(context)) {}
    llvm::StringRef functionName() const override { return "none"; }
    Result<void> copyToNamedConstant(const char *, const void *, size_t) override { return Result<void>::success(); }
    Result<int32_t> getAttribute(int) override { return 0; }
  };
  NoFunction function(RCRef<DeviceContext>::share(context.get()));
  Fake::clearCallLog();
  // One attribute is passed, which is enough for the refusal. The null argument list is not
  // reached.
  Result<void> launched = context->enqueueFunctionExecDirect(function, 1, 1, 1, 1, 1, 1, 0, &attribute, 1, nullptr);
  ASSERT_FALSE(launched);
  EXPECT_TRUE(contains(launched.errorText(), "Function launch attributes not supported;")) << launched.errorText();
  Result<RCRef<DeviceStream>> stream = context->defaultStream();
  launched = (*stream)->enqueueFunctionExecDirect(function, 1, 1, 1, 1, 1, 1, 0, &attribute, 1, nullptr);
  ASSERT_FALSE(launched);
  EXPECT_TRUE(contains(launched.errorText(), "Function launch attributes not supported;")) << launched.errorText();
  EXPECT_EQ(Fake::callCount("hipModuleLaunchKernel"), 0u);
  // The kept error is still here after two refused launches. Had either of them looked at it
  // first, it would have been reported and cleared there.
  Result<void> next = context->synchronize();
  ASSERT_FALSE(next);
  EXPECT_STREQ(next.errorText(), "kept");
}

TEST(HipContext, CastTellsAHipContextFromAnother) {
  RCRef<HIPDeviceContext> context = makeContext();
  Result<RCRef<DeviceContext>> cpu = DeviceContext::create("cpu", 0);
  ASSERT_TRUE(cpu) << cpu.errorText();
  // A context of another kind gives null rather than an error, so a caller that cannot be sure of
  // the kind must test the result.
  EXPECT_EQ(HIPDeviceContext::cast(**cpu), nullptr);
  EXPECT_EQ(HIPDeviceContext::cast(*context), context.get());
}

TEST(HipGraphs, ReplayNeedsAStoredHipStream) {
  RCRef<HIPDeviceContext> context = makeContext();
  // The fake machine has an NVIDIA GPU beside the AMD one, which makes a real stream of the wrong
  // kind available.
  Result<RCRef<DeviceContext>> cuda = DeviceContext::create("cuda", 0);
  ASSERT_TRUE(cuda) << cuda.errorText();
  Result<RCRef<DeviceStream>> cudaStream = (*cuda)->defaultStream();
  ASSERT_TRUE(cudaStream);
  struct Case {
    RCRef<DeviceStream> stream;
    const char *error;
  };
  const Case cases[] = {{RCRef<DeviceStream>(), "cannot replay HIP graph: no stream stored during capture"},
                        {*cudaStream, "cannot replay HIP graph: stored stream is not a HIP stream"}};
  for (const Case &c : cases) {
    // adopt takes over the reference that new starts with, while share adds one to the context
    // that is already held. The native graph can be null because the stored stream is checked
    // before the graph is used.
    auto graph = RCRef<DeviceGraph>::adopt(
        new HIPDeviceGraph(RCRef<DeviceContext>::share(context.get()), c.stream, /*graph=*/nullptr));
    Fake::clearCallLog();
    Result<void> replayed = graph->replay();
    ASSERT_FALSE(replayed);
    EXPECT_TRUE(contains(replayed.errorText(), c.error)) << replayed.errorText();
    EXPECT_EQ(Fake::callCount("hipGraphLaunch"), 0u);
  }
}

TEST(HipContext, OperationsBindEveryTime) {
  RCRef<HIPDeviceContext> context = makeContext();
  // A thread bound to the context still selects the device.
  ASSERT_TRUE(context->bindToCurrentThread());
  Fake::clearCallLog();
  int least = 0, greatest = 0;
  ASSERT_TRUE(context->streamPriorityRange(&least, &greatest));
  // Being bound already saves nothing: the operation asks for the current device again, as other
  // code on the thread may have changed it.
  EXPECT_EQ(Fake::callCount("hipGetDevice"), 1u);

  // Any thread may ask; the stream is drained first.
  std::thread([&] {
    // The current device belongs to the thread, so the new thread chooses its own. Capturing by
    // reference is fine because the thread is joined in the same statement.
    ASSERT_EQ(context->runtimeApi().hipSetDevice(0), hipSuccess);
    Result<MemoryInfo> info = context->getDeviceMemoryInfo();
    ASSERT_TRUE(info) << info.errorText();
    EXPECT_GT(info->total, 0u);
  }).join();
}

// VORLANT_DEVICE_CONTEXT_SYNC_MODE=1 is set by the test's entry.
TEST(HipSyncMode, EnqueuedWorkIsWaitedForExceptOnACapturingStreamAndForEventWaits) {
  RCRef<HIPDeviceContext> context = makeContext();
  ASSERT_TRUE(context->isSyncMode());
  Result<RCRef<DeviceBuffer>> buffer = context->enqueueCreateBuffer(64);
  ASSERT_TRUE(buffer);
  std::vector<uint8_t> bytes(64, 3);
  Fake::clearCallLog();
  ASSERT_TRUE(context->enqueueCopyToDevice((*buffer)->ptr(), bytes.data(), 64));
  std::vector<std::string> log = Fake::callLog();
  auto copy = std::find(log.begin(), log.end(), "hipMemcpyHtoDAsync");
  ASSERT_NE(copy, log.end());
  // The search starts at the copy, so a synchronise logged before it does not count.
  EXPECT_NE(std::find(copy, log.end(), "hipStreamSynchronize"), log.end()) << "the copy was not waited for";

  // Made before the log is cleared, so a wait that belongs to recording the event is not mistaken
  // for one caused by the wait below.
  Result<RCRef<DeviceEvent>> event = context->enqueueEvent();
  ASSERT_TRUE(event);
  Fake::clearCallLog();
  ASSERT_TRUE(context->enqueueWaitFor(**event));
  EXPECT_EQ(Fake::callCount("hipStreamSynchronize"), 0u) << "an event wait is never synchronised on HIP";

  const HipRuntimeApi &api = context->runtimeApi();
  ASSERT_EQ(api.hipStreamBeginCapture(context->nativeStream(), static_cast<hipStreamCaptureMode>(2)), hipSuccess);
  Fake::clearCallLog();
  // Captured work runs when its graph is launched, not now, so even in sync mode there is nothing
  // to wait for.
  EXPECT_TRUE(context->enqueueSetMemory((*buffer)->ptr(), 64, 0, 4));
  EXPECT_EQ(Fake::callCount("hipStreamSynchronize"), 0u) << "a capturing stream was synchronised";
  hipGraph_t graph = nullptr;
  ASSERT_EQ(api.hipStreamEndCapture(context->nativeStream(), &graph), hipSuccess);
  if (graph)
    ASSERT_EQ(api.hipGraphDestroy(graph), hipSuccess);
}

// VORLANT_DEVICE_CONTEXT_MEMORY_MANAGER_SIZE=0 is set by the test's entry:
// buffers are runtime allocations of their own.
TEST(HipDirectBuffers, BuffersAreRuntimeAllocationsFreedWithTheirLastHolder) {
  RCRef<HIPDeviceContext> context = makeContext();
  ASSERT_FALSE(getDeviceMemoryManager(context->device()).isCaching());
  int64_t live = Fake::liveHandles("hip-device-memory");
  Result<RCRef<DeviceBuffer>> buffer = context->enqueueCreateBuffer(4096);
  ASSERT_TRUE(buffer) << buffer.errorText();
  // With the caching manager switched off, one buffer is exactly one runtime allocation.
  EXPECT_EQ(Fake::liveHandles("hip-device-memory"), live + 1);
  std::vector<uint8_t> in(4096, 9), out(4096, 0);
  ASSERT_TRUE(context->enqueueCopyToDevice((*buffer)->ptr(), in.data(), in.size()));
  ASSERT_TRUE(context->enqueueCopyFromDevice(out.data(), (*buffer)->ptr(), out.size()));
  // The holder goes while both copies may still be queued. The data must arrive all the same, so
  // the memory has to stay valid until the stream is done with it; the count is checked after the
  // synchronise.
  buffer->reset();
  ASSERT_TRUE(context->synchronize());
  EXPECT_EQ(out, in);
  EXPECT_EQ(Fake::liveHandles("hip-device-memory"), live);
}

/// Four AMD GPUs, configured before any device is made.
class HipContextDevices : public testing::Test {
protected:
  // Runs after the global environment, so the GPU taken from the machine is already the small one.
  // It is copied by value before the list is cleared; a reference would dangle.
  static void SetUpTestSuite() {
    Fake::Machine machine = Fake::machine();
    Fake::Gpu gpu = machine.amd.at(0);
    machine.amd.clear();
    for (unsigned i = 0; i < 4; ++i) {
      // Gives the copies different bus numbers, 0x40 to 0x43, so that they count as separate
      // devices.
      gpu.pciBus = 0x40 + i;
      machine.amd.push_back(gpu);
    }
    Fake::configure(machine);
  }
};

TEST_F(HipContextDevices, EachOperationBindsItsDeviceAndGivesThePreviousBack) {
  RCRef<HIPDeviceContext> first = makeContext(0), last = makeContext(3);
  ASSERT_TRUE(first && last);
  EXPECT_EQ(first->driverContext(), 332819u);
  EXPECT_EQ(last->driverContext(), 332822u);
  const HipRuntimeApi &api = first->runtimeApi();
  // The caller's device is 1, which neither context uses, so restoring device 0 or leaving device
  // 3 current would both be noticed.
  ASSERT_EQ(api.hipSetDevice(1), hipSuccess);
  Result<RCRef<DeviceBuffer>> buffer = last->enqueueCreateBuffer(64);
  ASSERT_TRUE(buffer);
  std::vector<uint8_t> bytes(64, 1);
  ASSERT_TRUE(last->enqueueCopyToDevice((*buffer)->ptr(), bytes.data(), 64));
  ASSERT_TRUE(last->synchronize());
  int current = -1;
  ASSERT_EQ(api.hipGetDevice(&current), hipSuccess);
  EXPECT_EQ(current, 1) << "the caller's device was not given back";

  // A failed bind ends the operation with the HIP call error.
  Fake::failNext("hipSetDevice", 101);
  Result<void> synced = last->synchronize();
  ASSERT_FALSE(synced);
  EXPECT_TRUE(contains(synced.errorText(), "HIP call failed: ")) << synced.errorText();
  ASSERT_EQ(api.hipGetDevice(&current), hipSuccess);
  EXPECT_EQ(current, 1);

  // Nor does a memory query end the process over a failed bind.
  Fake::failNext("hipSetDevice", 101);
  Result<MemoryInfo> info = last->getDeviceMemoryInfo();
  ASSERT_FALSE(info);
  EXPECT_TRUE(contains(info.errorText(), "HIP call failed: ")) << info.errorText();
  // The injected failure covered one call, so the same query now succeeds and reports the
  // configured 2 GiB.
  info = last->getDeviceMemoryInfo();
  ASSERT_TRUE(info) << info.errorText();
  EXPECT_EQ(info->total, 2ull << 30);

  // A copy between devices is refused when the destination is not this one's.
  Result<RCRef<DeviceBuffer>> there = first->enqueueCreateBuffer(64);
  ASSERT_TRUE(there);
  // The destination belongs to device 0 but the copy is asked of device 3's context. The reverse
  // case further down, with a foreign source, is accepted.
  Result<void> copied = last->memCopyDtoD(**there, **buffer, 0, 64, false);
  ASSERT_FALSE(copied);
  EXPECT_TRUE(contains(copied.errorText(), "device context does not match context of dst")) << copied.errorText();
  // From another device into this one's buffer is one plain copy.
  Fake::clearCallLog();
  ASSERT_TRUE(first->memCopyDtoD(**there, **buffer, 0, 64, true));
  EXPECT_EQ(Fake::callCount("hipMemcpyDtoDAsync"), 1u);
  std::vector<uint8_t> out(64, 0);
  ASSERT_TRUE(first->enqueueCopyFromDevice(out.data(), (*there)->ptr(), 64));
  ASSERT_TRUE(first->synchronize());
  // The ones were written to device 3's buffer near the start and reach the host by way of device
  // 0.
  EXPECT_EQ(out, bytes);
}

/// A capture of a fill and a copy on \p context's stream, not instantiated.
RCRef<DeviceGraph> captureFillAndCopy(HIPDeviceContext &context, DeviceBuffer &buffer, std::vector<uint32_t> &out,
                                      uint32_t value) {
  // The captured copy keeps the address of out's storage, so the vector must hold at least 64 / 4
  // = 16 elements and must not be resized or destroyed while the graph can be replayed. Checks use
  // EXPECT because a failing ASSERT returns no value, which this return type does not allow. On
  // failure the caller gets null.
  RCRef<DeviceStream> stream = context.defaultStream().takeValue();
  EXPECT_TRUE(stream->beginCapture());
  EXPECT_TRUE(context.enqueueSetMemory(buffer.ptr(), 64, value, 4));
  EXPECT_TRUE(context.enqueueCopyFromDevice(out.data(), buffer.ptr(), 64));
  Result<RCRef<DeviceGraph>> graph = stream->endCapture();
  EXPECT_TRUE(graph) << graph.errorText();
  return graph ? graph.takeValue() : RCRef<DeviceGraph>();
}

TEST(HipGraphs, CaptureInstantiateOnceAndReplay) {
  RCRef<HIPDeviceContext> context = makeContext();
  Result<RCRef<DeviceBuffer>> buffer = context->enqueueCreateBuffer(64);
  ASSERT_TRUE(buffer);
  std::vector<uint32_t> out(16, 0);
  Result<RCRef<DeviceStream>> stream = context->defaultStream();
  Result<void> notCapturing = (*stream)->endCapture().takeError();
  EXPECT_TRUE(contains(notCapturing.errorText(), "stream is not capturing")) << notCapturing.errorText();

  ASSERT_TRUE((*stream)->beginCapture());
  // The refusal leaves the first capture running: the operations below still go into it, and
  // endCapture succeeds.
  Result<void> twice = (*stream)->beginCapture();
  ASSERT_FALSE(twice);
  EXPECT_TRUE(contains(twice.errorText(), "stream is already capturing")) << twice.errorText();
  ASSERT_TRUE(context->enqueueSetMemory((*buffer)->ptr(), 64, 7, 4));
  ASSERT_TRUE(context->enqueueCopyFromDevice(out.data(), (*buffer)->ptr(), 64));
  Result<RCRef<DeviceGraph>> graph = (*stream)->endCapture();
  ASSERT_TRUE(graph) << graph.errorText();
  ASSERT_TRUE(context->synchronize());
  // The synchronise has returned and the host still holds zeros, so neither the fill nor the copy
  // was executed.
  EXPECT_EQ(out[0], 0u) << "captured work ran at capture";

  // Replay before instantiation hands the runtime no executable graph.
  Fake::clearCallLog();
  Result<void> early = (*graph)->replay();
  ASSERT_FALSE(early);
  EXPECT_TRUE(contains(early.errorText(), "not instantiated")) << early.errorText();
  EXPECT_EQ(Fake::callCount("hipGraphLaunch"), 0u);

  ASSERT_TRUE((*graph)->instantiate());
  EXPECT_EQ(Fake::liveHandles("hip-graph"), 0) << "the captured graph goes once instantiated";
  EXPECT_EQ(Fake::liveHandles("hip-graph-exec"), 1);
  Result<void> again = (*graph)->instantiate();
  ASSERT_FALSE(again);
  EXPECT_TRUE(contains(again.errorText(), "already instantiated")) << again.errorText();
  // The refused call must neither replace the first executable graph nor leak another.
  EXPECT_EQ(Fake::liveHandles("hip-graph-exec"), 1) << "a second executable graph";

  for (int round = 0; round < 2; ++round) {
    // Cleared before each replay, so the sevens have to come from that round and not from the one
    // before.
    std::fill(out.begin(), out.end(), 0u);
    ASSERT_TRUE((*graph)->replay());
    ASSERT_TRUE(context->synchronize());
    EXPECT_EQ(out, std::vector<uint32_t>(16, 7u));
  }
  graph->reset();
  EXPECT_EQ(Fake::liveHandles("hip-graph-exec"), 0);
}

TEST(HipGraphs, FailedInstantiationKeepsTheGraphAndSaysSo) {
  RCRef<HIPDeviceContext> context = makeContext();
  Result<RCRef<DeviceBuffer>> buffer = context->enqueueCreateBuffer(64);
  ASSERT_TRUE(buffer);
  std::vector<uint32_t> out(16, 0);
  RCRef<DeviceGraph> graph = captureFillAndCopy(*context, **buffer, out, 3);
  ASSERT_TRUE(graph);
  // Fails one attempt only; the retry below goes through.
  Fake::failNext("hipGraphInstantiateWithFlags", 1);
  Result<void> failed = graph->instantiate();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(contains(failed.errorText(), "failed to instantiate HIP graph")) << failed.errorText();
  EXPECT_FALSE(contains(failed.errorText(), "hipErrorInvalidValue")) << "no detail beyond the text";
  // The captured graph must survive a failed attempt, or there would be nothing left to try again
  // with.
  EXPECT_EQ(Fake::liveHandles("hip-graph"), 1);
  ASSERT_TRUE(graph->instantiate()) << "a later attempt may succeed";
  ASSERT_TRUE(graph->replay());
  ASSERT_TRUE(context->synchronize());
  EXPECT_EQ(out[15], 3u);
  // By now the captured graph has been consumed and the executable one goes with its holder, so
  // neither kind remains.
  graph.reset();
  EXPECT_EQ(Fake::liveHandles("hip-graph") + Fake::liveHandles("hip-graph-exec"), 0);

  // A graph never instantiated is destroyed with its native graph.
  graph = captureFillAndCopy(*context, **buffer, out, 4);
  // Not instantiated, so the captured graph is still owned as it is. Releasing the holder has to
  // destroy it.
  EXPECT_EQ(Fake::liveHandles("hip-graph"), 1);
  graph.reset();
  EXPECT_EQ(Fake::liveHandles("hip-graph"), 0);
}

// VORLANT_DEVICE_CONTEXT_LOG_GRAPH_CAPTURE names an empty folder.
TEST(HipGraphDumps, EveryCaptureIsWrittenAsANumberedDotFile) {
  const char *folder = std::getenv("VORLANT_DEVICE_CONTEXT_LOG_GRAPH_CAPTURE");
  ASSERT_NE(folder, nullptr);
  RCRef<HIPDeviceContext> context = makeContext();
  Result<RCRef<DeviceBuffer>> buffer = context->enqueueCreateBuffer(64);
  ASSERT_TRUE(buffer);
  std::vector<uint32_t> out(16, 0);
  for (int i = 0; i < 2; ++i) {
    // Numbers start at 0 and go up by one per capture in the process, so an earlier capture would
    // shift the names expected here.
    std::string path = std::string(folder) + "/hip_graph_" + std::to_string(i) + ".dot";
    // Removes a file left by an earlier run, which could otherwise pass for this capture's output.
    std::remove(path.c_str());
    // The graph is dropped at once and was not instantiated, so the file must have been written
    // while the capture was being ended.
    ASSERT_TRUE(captureFillAndCopy(*context, **buffer, out, 1));
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(contains(text.str().c_str(), "digraph")) << text.str();
    std::remove(path.c_str());
  }
}

} // namespace

#if defined(XELRT_CLANG_22) && defined(XELRT_LLD_22)
#include "test/driver/hip/HIPCodeObjects.h"

namespace {

using Q::Testing::addOne;
using Q::Testing::buildCodeObject;
constexpr const char *KernelSource = Q::Testing::AddOneKernelSource;

class HipFunctions : public testing::Test {
protected:
  // A failed build or context ends the set-up, and GoogleTest then skips the test body.
  void SetUp() override {
    image = buildCodeObject(folder, KernelSource);
    ASSERT_FALSE(image.empty());
    // The fake does not execute the compiled code. It finds this body by the kernel's name, so it
    // has to be registered before a launch. The sizes describe the two parameters, a pointer and
    // an int, in order.
    Fake::registerKernel("xelrt_add_one", {sizeof(int *), sizeof(int)}, addOne);
    context = makeContext();
    ASSERT_TRUE(context);
  }
  Q::Testing::ScratchFolder folder;
  std::string image;
  RCRef<HIPDeviceContext> context;
};

TEST_F(HipFunctions, LoadLaunchAndReadBack) {
  Fake::clearCallLog();
  Result<RCRef<DeviceFunction>> function = context->loadFunction("", "xelrt_add_one", image, -1, "", 3);
  ASSERT_TRUE(function) << function.errorText();
  EXPECT_EQ((*function)->functionName(), "xelrt_add_one");
  EXPECT_EQ(Fake::callCount("hipModuleLoadData"), 1u);
  // Cached per device: another context of it loads nothing.
  RCRef<HIPDeviceContext> other = makeContext();
  // The name, the image and the options are the same as for the first load, so the count of module
  // loads must stay at one.
  Result<RCRef<DeviceFunction>> cached = other->loadFunction("", "xelrt_add_one", image, -1, "", 3);
  ASSERT_TRUE(cached);
  EXPECT_EQ(Fake::callCount("hipModuleLoadData"), 1u);
  // Levels take part in the key only: "full" at level 2 loads again.
  Result<RCRef<DeviceFunction>> full = context->loadFunction("", "xelrt_add_one", image, -1, "full", 2);
  ASSERT_TRUE(full) << full.errorText();
  EXPECT_EQ(Fake::callCount("hipModuleLoadData"), 2u);

  Result<RCRef<DeviceBuffer>> buffer = context->enqueueCreateBuffer(100 * sizeof(int));
  ASSERT_TRUE(buffer);
  std::vector<int> host(100);
  for (int i = 0; i < 100; ++i)
    host[i] = i;
  ASSERT_TRUE(context->enqueueCopyToDevice((*buffer)->ptr(), host.data(), host.size() * sizeof(int)));
  void *data = reinterpret_cast<void *>((*buffer)->ptr());
  int n = 70;
  // The launch takes the addresses of the argument values. The first entry therefore points at the
  // pointer, and the body dereferences it twice to reach the buffer.
  void *arguments[] = {&data, &n};
  // Two blocks of 64 threads give indices 0 to 127, but n stops the additions at 70, so this
  // launch touches elements 0 to 69.
  ASSERT_TRUE(context->enqueueFunctionExecDirect(**function, 2, 1, 1, 64, 1, 1, 0, nullptr, 0, arguments));
  Result<RCRef<DeviceStream>> stream = context->defaultStream();
  // One block covers indices 0 to 63. The function was obtained through the other context, and it
  // runs on this one's stream because both belong to the same device.
  ASSERT_TRUE((*stream)->enqueueFunctionExecDirect(**cached, 1, 1, 1, 64, 1, 1, 0, nullptr, 0, arguments));
  std::vector<int> back(100, -1);
  ASSERT_TRUE(context->enqueueCopyFromDevice(back.data(), (*buffer)->ptr(), back.size() * sizeof(int)));
  ASSERT_TRUE(context->synchronize());
  // Elements 0 to 63 were raised by both launches, 64 to 69 by the first one alone, and 70 to 99
  // by neither. So 10 becomes 12, 65 becomes 66, and 80 stays.
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(back[i], i + (i < 64 ? 2 : i < 70 ? 1 : 0)) << i;

  int blocks = 0;
  ASSERT_TRUE(context->occupancyMaxActiveBlocksPerMultiprocessor(&blocks, **function, 256, 0));
  EXPECT_GT(blocks, 0);
  Result<int32_t> threads = (*function)->getAttribute(0);
  ASSERT_TRUE(threads) << threads.errorText();
  EXPECT_GT(*threads, 0);

  std::vector<int> table(16, 5);
  // The global is 16 ints of 4 bytes, so 64 bytes fill it exactly and 65 are one too many. The
  // host vector is no longer than that either, so the size has to be refused before the source is
  // read.
  ASSERT_TRUE((*function)->copyToNamedConstant("xelrt_table", table.data(), 64));
  Result<void> tooBig = (*function)->copyToNamedConstant("xelrt_table", table.data(), 65);
  ASSERT_FALSE(tooBig);
  EXPECT_TRUE(contains(tooBig.errorText(), "byteSize too big")) << tooBig.errorText();
  ASSERT_TRUE(context->synchronize());
}

TEST_F(HipFunctions, AMissingKernelLeavesNoModuleAndFunctionsOfAnotherKindAreRefused) {
  int64_t modules = Fake::liveHandles("hip-module");
  // The image itself loads; it is looking up the kernel that fails. The module is loaded by then
  // and must be unloaded before the error is returned.
  Result<RCRef<DeviceFunction>> missing = context->loadFunction("m", "no_such_kernel", image, -1, "", 3);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(contains(missing.errorText(), "HIP call failed: ")) << missing.errorText();
  EXPECT_EQ(Fake::liveHandles("hip-module"), modules) << "the module of a failed load stays loaded";

  // A function that belongs to a CPU context. Launching it on HIP would mean treating it as a type
  // it is not, so its kind has to be checked first.
  struct Other : DeviceFunction {
    explicit Other(RCRef<DeviceContext> context) : DeviceFunction(std::move(context)) {}
    llvm::StringRef functionName() const override { return "other"; }
    Result<void> copyToNamedConstant(const char *, const void *, size_t) override { return Result<void>::success(); }
    Result<int32_t> getAttribute(int) override { return 0; }
  };
  Result<RCRef<DeviceContext>> cpu = DeviceContext::create("cpu", 0);
  ASSERT_TRUE(cpu);
  Other other(RCRef<DeviceContext>::share(cpu->get()));
  Result<RCRef<DeviceStream>> stream = context->defaultStream();
  int blocks = 0;
  Fake::clearCallLog();
  // The context's launch, the stream's launch and the occupancy query are separate ways in, and
  // all three must refuse the foreign function before the runtime sees a launch.
  EXPECT_FALSE(context->enqueueFunctionExecDirect(other, 1, 1, 1, 1, 1, 1, 0, nullptr, 0, nullptr));
  EXPECT_FALSE((*stream)->enqueueFunctionExecDirect(other, 1, 1, 1, 1, 1, 1, 0, nullptr, 0, nullptr));
  EXPECT_FALSE(context->occupancyMaxActiveBlocksPerMultiprocessor(&blocks, other, 64, 0));
  EXPECT_EQ(Fake::callCount("hipModuleLaunchKernel"), 0u);
}

TEST_F(HipFunctions, ARecordingStreamRecordsLaunchesWithoutArguments) {
  Result<RCRef<DeviceFunction>> function = context->loadFunction("", "xelrt_add_one", image, -1, "", 3);
  ASSERT_TRUE(function) << function.errorText();
  Result<RCRef<DeviceBuffer>> buffer = context->enqueueCreateBuffer(64 * sizeof(int));
  ASSERT_TRUE(buffer);
  void *data = reinterpret_cast<void *>((*buffer)->ptr());
  // With n at 0 the condition i < n holds for no thread, so the body would change nothing.
  int n = 0;
  void *arguments[] = {&data, &n};
  Result<RCRef<DeviceStream>> stream = context->defaultStream();
  (*stream)->startRecording();
  ASSERT_TRUE(context->enqueueFunctionExecDirect(**function, 1, 1, 1, 64, 1, 1, 0, nullptr, 0, arguments));
  n = 5; // other argument values record the same launch
  ASSERT_TRUE((*stream)->enqueueFunctionExecDirect(**function, 1, 1, 1, 64, 1, 1, 0, nullptr, 0, arguments));
  std::vector<RecordedOp> recorded = (*stream)->takeRecording();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].kind, RecordedOp::Launch);
  EXPECT_EQ(recorded[0].name, "xelrt_add_one");
  // Index 3 is the first block dimension, following the three grid dimensions in the order of the
  // call.
  EXPECT_EQ(recorded[0].launch[3], 64u);
  EXPECT_EQ(recorded[0].launch[7], 0u) << "no launch attributes";
  // The digests match although n went from 0 to 5, so argument values take no part in them. Two
  // launches that differ only in their arguments cannot be told apart by their records.
  EXPECT_EQ(recorded[0].digest, recorded[1].digest);
  ASSERT_TRUE(context->synchronize());
}

} // namespace
#endif
