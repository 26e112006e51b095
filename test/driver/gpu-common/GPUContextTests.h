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
#include "TAVRIK/lib/Driver/DeviceContext/DeviceFunction.h"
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
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace Q::Testing {

/// A new (uncached) context of GPU \p id of \p api.
inline RCRef<Driver::DeviceContext> makeGPUContext(const char *api, int id = 0) {
  // EXPECT is used because ASSERT cannot leave a function that returns a value. On failure the
  // caller gets a null reference and has to check it.
  Result<RCRef<Driver::DeviceContext>> made = Driver::DeviceContext::create(api, id);
  EXPECT_TRUE(made) << made.errorText();
  return made ? made.takeValue() : RCRef<Driver::DeviceContext>();
}

/// The maker of DeviceContextContract for the API named \p Api: a new
/// context of the first GPU, so each test has its own.
template <const char *Api> struct GPUContextMaker {
  // Api is a template argument, so it has to be an array with static storage; a string literal
  // cannot be passed directly.
  RCRef<Driver::DeviceContext> make() { return makeGPUContext(Api); }
};

/// The context's stream stays held until the flag reads 1. The flag word
/// outlives the wait: it is freed only after the stream has passed it.
struct HeldStream {
  // Queues a wait for the value 1 on the context's default stream, so that whatever is enqueued
  // there afterwards stays pending. Waiting for that stream on the same thread before release()
  // would block, as nothing else writes the flag.
  explicit HeldStream(Driver::DeviceContext &context) {
    Result<RCRef<Driver::CompletionFlag>> made = context.allocateCompletionFlag();
    EXPECT_TRUE(made) << made.errorText();
    flag = made.takeValue();
    stream = context.defaultStream().takeValue();
    EXPECT_TRUE(stream->enqueueWaitOnHostValue(*flag, 1));
  }
  // Writing 1 again changes nothing, so a test may release early and the destructor may still do
  // it.
  void release() { flag->signal(1); }
  // The flag is written before the wait for the stream; the other way round the wait would not
  // end. The members go only after this body, when the stream no longer reads the flag word.
  ~HeldStream() {
    release();
    EXPECT_TRUE(stream->synchronize());
  }
  // Declared before the stream and so destroyed after it.
  RCRef<Driver::CompletionFlag> flag;
  RCRef<Driver::DeviceStream> stream;
};

/// A back end as the shared context tests see it.
struct GPUContextApi {
  const char *name; // "cuda": the API, and the start of the fake's handle kinds
  // Looked up in the fake's call log: one call for a stream that is made, none when a kept error
  // stops createStream.
  const char *streamCreate;
  std::vector<const char *> deviceCopies;      // the entries of a copy between buffers
  std::vector<uint8_t> unsupportedKinds;       // allocation kinds refused (3 only on free)
  std::vector<const char *> allocationEntries; // the allocating and freeing entries
  const char *captureQuery;                    // the stream capture query some operations make first
  bool fillTakesStickyError;                   // HIP's fill leaves the sticky error for the next operation
  const char *kernelName;                      // a kernel of kernelBinary() taking a pointer and an int
  std::function<std::string()> kernelBinary;   // empty where no binary can be made here
};

/// A back end by its API's name, in test names and failures.
inline void PrintTo(const GPUContextApi &api, std::ostream *out) { *out << api.name; }

/// The outcome of an operation without its value.
template <typename T> Result<void> outcome(Result<T> result) {
  // Drops the value or moves the error over, so that operations with different value types fit
  // into one table of calls returning Result<void>.
  return result ? Result<void>::success() : Result<void>(result.takeError());
}

// Runs each test once per back end given to the instantiation. SetUp gives every test its own
// context, so a sticky error or an added stream does not reach the next test.
class GPUContextTest : public testing::TestWithParam<GPUContextApi> {
protected:
  void SetUp() override {
    context = makeGPUContext(api().name);
    // A null context ends SetUp here and gtest skips the body, so the tests use context unchecked.
    ASSERT_TRUE(context);
  }
  const GPUContextApi &api() const { return GetParam(); }
  // The handle kind to count in the fake: "cuda" gives "cuda-host-memory".
  std::string hostMemory() const { return std::string(api().name) + "-host-memory"; }
  /// "CUDA", "HIP": the API as the back end's texts name it.
  std::string label() const { return llvm::StringRef(api().name).upper(); }

  RCRef<Driver::DeviceContext> context;
};

TEST_P(GPUContextTest, CompletionFlagsAreMappedHostWordsGivenBackOnRelease) {
  namespace Fake = FakeGpu;
  // Host memory may already be in use by the context, so the test compares with this count and not
  // with zero.
  int64_t hostBefore = Fake::liveHandles(hostMemory());
  Result<RCRef<Driver::CompletionFlag>> flag = context->allocateCompletionFlag();
  ASSERT_TRUE(flag) << flag.errorText();
  EXPECT_EQ(Fake::liveHandles(hostMemory()), hostBefore + 1);
  EXPECT_EQ((*flag)->load(), 0u);
  // Host and device reach the word through the same address, so no translation is needed between
  // them.
  EXPECT_EQ((*flag)->deviceAddress(), reinterpret_cast<uint64_t>((*flag)->hostWord()));
  (*flag)->signal(7);
  EXPECT_EQ((*flag)->load(), 7u);
  // Drops the last reference. The count is read directly afterwards, so the word must go back at
  // once and not at some later synchronize.
  flag->reset();
  EXPECT_EQ(Fake::liveHandles(hostMemory()), hostBefore) << "the flag word goes back";
}

TEST_P(GPUContextTest, DeviceToDeviceCopiesTakeExactlyTheByteCount) {
  namespace Fake = FakeGpu;
  Result<RCRef<Driver::DeviceBuffer>> src = context->enqueueCreateBuffer(64), dst = context->enqueueCreateBuffer(64);
  ASSERT_TRUE(src && dst);
  // The source will hold 1 to 64, so none of its bytes can be mistaken for the zeros in the
  // destination.
  std::vector<uint8_t> in(64), zeros(64, 0);
  for (int i = 0; i < 64; ++i)
    in[i] = uint8_t(i + 1);
  ASSERT_TRUE(context->enqueueCopyToDevice((*src)->ptr(), in.data(), 64));
  ASSERT_TRUE(context->enqueueCopyToDevice((*dst)->ptr(), zeros.data(), 64));
  // The offset applies to the source only: 16 bytes from offset 8 land at the start of the
  // destination, which then begins with 9 to 24.
  ASSERT_TRUE(context->memCopyDtoD(**dst, **src, 8, 16, false));
  // 0xEE is neither zero nor one of the source values, so a byte that was not read back shows up.
  std::vector<uint8_t> out(64, 0xEE);
  ASSERT_TRUE(context->enqueueCopyFromDevice(out.data(), (*dst)->ptr(), 64));
  // The copies are only enqueued, so out may be read after this wait and not before.
  ASSERT_TRUE(context->synchronize());
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 16, in.begin() + 8));
  EXPECT_TRUE(std::all_of(out.begin() + 16, out.end(), [](uint8_t b) { return b == 0; }))
      << "the destination's tail was overwritten";

  // Ranges outside either buffer are refused before anything is enqueued.
  uint64_t srcSize = (*src)->byteSize();
  // The first two ranges end past the source. The last two overflow 64 bits: 2^64 - 5 plus 8 wraps
  // to 3, and 8 plus 2^64 - 1 wraps to 7, so a check that merely added offset and count would let
  // them through.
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

TEST_P(GPUContextTest, DeviceToDeviceCopyRangesMayEndAtEitherBufferAndNotOneBytePast) {
  namespace Fake = FakeGpu;
  Result<RCRef<Driver::DeviceBuffer>> src = context->enqueueCreateBuffer(64), dst = context->enqueueCreateBuffer(64),
                                      small = context->enqueueCreateBuffer(32);
  ASSERT_TRUE(src && dst && small);
  // The limits come from the sizes the buffers report, not from the 64 and 32 asked for, so the
  // rows stay exact if a buffer is larger than its request.
  const uint64_t srcSize = (*src)->byteSize(), smallSize = (*small)->byteSize();
  // Needed for the destination rows: smallSize + 1 must still fit into the source, so that the
  // destination is the reason for the refusal. With 64 and 32, offset 8 and count 33 end at 41,
  // well inside the source.
  ASSERT_LT(smallSize, srcSize);
  std::vector<uint8_t> in(srcSize);
  for (size_t i = 0; i < in.size(); ++i)
    in[i] = uint8_t(i + 1);
  ASSERT_TRUE(context->enqueueCopyToDevice((*src)->ptr(), in.data(), srcSize));

  // Both roads: the back end's copy, and the buffer's, which checks the
  // range itself before the back end sees it.
  enum Road { BackEnd, Buffer };
  const char *const outside = "the copy range lies outside the source or destination buffer";
  struct Case {
    // The two roads word their refusals differently: the back end has one text for both buffers,
    // while copyTo says which of the two is too short.
    Road road;
    uint64_t offset, count;
    Driver::DeviceBuffer *to;
    const char *error; // null: the copy fits
  };
  const Case cases[] = {
      {BackEnd, srcSize - 16, 16, dst->get(), nullptr},   // ends at the source's end
      {BackEnd, srcSize - 15, 16, dst->get(), outside},   // one byte past it
      {BackEnd, 0, srcSize, dst->get(), nullptr},         // the whole source
      {BackEnd, 0, srcSize + 1, dst->get(), outside},     // one byte more
      {BackEnd, 0, smallSize, small->get(), nullptr},     // ends at the destination's end
      {BackEnd, 0, smallSize + 1, small->get(), outside}, // one byte past it
      {BackEnd, 8, smallSize + 1, small->get(), outside}, // inside the source, past the destination
      {Buffer, srcSize - 16, 16, dst->get(), nullptr},
      {Buffer, srcSize - 15, 16, dst->get(), "not enough data in src"},
      {Buffer, 0, srcSize + 1, dst->get(), "not enough data in src"},
      {Buffer, 0, smallSize, small->get(), nullptr},
      {Buffer, 0, smallSize + 1, small->get(), "not enough space in dst"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.road == BackEnd ? "memCopyDtoD " : "copyTo ") + std::to_string(c.offset) + "+" +
                 std::to_string(c.count) + " into " + std::to_string(c.to->byteSize()));
    // Rows share their destinations, so each starts by clearing its own; otherwise bytes from an
    // earlier row could pass for copied ones.
    std::vector<uint8_t> zeros(c.to->byteSize(), 0);
    ASSERT_TRUE(context->enqueueCopyToDevice(c.to->ptr(), zeros.data(), zeros.size()));
    ASSERT_TRUE(context->synchronize());
    // Cleared after the preparation has finished, so that the counts below belong to the copy
    // under test.
    Fake::clearCallLog();
    Result<void> copied = c.road == BackEnd ? context->memCopyDtoD(*c.to, **src, c.offset, c.count, true)
                                            : (*src)->copyTo(*c.to, c.offset, c.count);
    if (c.error) {
      ASSERT_FALSE(copied);
      EXPECT_TRUE(contains(copied.errorText(), c.error)) << copied.errorText();
      for (const char *entry : api().deviceCopies)
        EXPECT_EQ(Fake::callCount(entry), 0u) << entry;
      // A refused copy has no result to compare; that no copy entry was called is the proof that
      // nothing moved.
      continue;
    }
    ASSERT_TRUE(copied) << copied.errorText();
    std::vector<uint8_t> out(c.to->byteSize(), 0xEE);
    ASSERT_TRUE(context->enqueueCopyFromDevice(out.data(), c.to->ptr(), out.size()));
    ASSERT_TRUE(context->synchronize());
    // The first count bytes must be the source's from offset on, and the rest still zero. For the
    // row at srcSize - 16 these are the source's last 16 bytes.
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.count, in.begin() + c.offset));
    EXPECT_TRUE(std::all_of(out.begin() + c.count, out.end(), [](uint8_t b) { return b == 0; }));
  }
}

TEST_P(GPUContextTest, UnsupportedAllocationKindsAreRefusedWithoutADriverCall) {
  namespace Fake = FakeGpu;
  using Driver::AllocationKind;
  Fake::clearCallLog();
  // An arbitrary value that the refused allocations must leave alone; it is compared again at the
  // end.
  uint64_t address = 12345;
  Result<void> async = context->memAlloc(&address, 64, AllocationKind::AsyncDevice);
  ASSERT_FALSE(async);
  EXPECT_EQ(std::string(async.errorText()), "Async allocation is not supported for " + label() + " devices");
  for (uint8_t kind : api().unsupportedKinds) {
    SCOPED_TRACE(int(kind));
    // Kind 3 goes straight to the free below; the other listed kinds must be refused both when
    // allocating and when freeing.
    if (kind != 3) {
      Result<void> alloc = context->memAlloc(&address, 64, static_cast<AllocationKind>(kind));
      ASSERT_FALSE(alloc) << "nothing allocated read as success";
      EXPECT_TRUE(contains(alloc.errorText(), "unsupported allocation kind")) << alloc.errorText();
    }
    // 4096 was not handed out by any allocation here. The kind has to be refused before the
    // address matters.
    Result<void> freed = context->memFree(4096, static_cast<AllocationKind>(kind));
    ASSERT_FALSE(freed);
    EXPECT_TRUE(contains(freed.errorText(), "unsupported allocation kind")) << freed.errorText();
  }
  EXPECT_EQ(address, 12345u);
  // synchronize returns a kept error if there is one, so its success shows that the refusals left
  // none behind in the context.
  ASSERT_TRUE(context->synchronize());
  for (const char *entry : api().allocationEntries)
    EXPECT_EQ(Fake::callCount(entry), 0u) << entry << " called for a refused kind";
}

TEST_P(GPUContextTest, OperationsReturnTheStickyErrorFirst) {
  namespace Fake = FakeGpu;
  // The error is planted by hand, standing for an earlier operation that failed after it was
  // enqueued. The next operation must report it and not start its own work.
  context->setAsyncError(ErrorText::borrowed("kept"));
  Fake::clearCallLog();
  Result<RCRef<Driver::DeviceStream>> stream = context->createStream(0);
  ASSERT_FALSE(stream);
  EXPECT_STREQ(stream.errorText(), "kept");
  EXPECT_EQ(Fake::callCount(api().streamCreate), 0u);
}

TEST_P(GPUContextTest, EveryOperationThatTakesTheStickyErrorReturnsItAndCallsNoDriver) {
  namespace Fake = FakeGpu;
  using Driver::AllocationKind;
  // What the operations work on, made before the error is set.
  Result<RCRef<Driver::DeviceBuffer>> src = context->enqueueCreateBuffer(64), dst = context->enqueueCreateBuffer(64);
  Result<RCRef<Driver::DeviceEvent>> event = context->eventCreate();
  Result<RCRef<Driver::DeviceTimer>> timer = context->startTimer();
  // Without a binary the function stays null, and the three cases that need one are left out.
  std::string binary = api().kernelBinary ? api().kernelBinary() : "";
  RCRef<Driver::DeviceFunction> function;
  if (!binary.empty()) {
    // Loaded under the name "sticky"; the case further down asks for "sticky-miss", so a cached
    // function cannot answer it.
    Result<RCRef<Driver::DeviceFunction>> loaded = context->loadFunction("sticky", api().kernelName, binary, -1, "", 3);
    ASSERT_TRUE(loaded) << loaded.errorText();
    function = loaded.takeValue();
  }
  uint64_t deviceMemory = 0, hostMemory = 0;
  ASSERT_TRUE(src && dst && event && timer) << "buffers, event and timer";
  ASSERT_TRUE(context->memAlloc(&deviceMemory, 64, AllocationKind::Device));
  ASSERT_TRUE(context->memAlloc(&hostMemory, 64, AllocationKind::PinnedHost));
  // Finishes the preparation and shows that no error is pending before the loop plants its own.
  ASSERT_TRUE(context->synchronize());
  std::vector<uint8_t> host(64, 1);
  uint64_t devicePointer = (*dst)->ptr();
  int count = 0;
  // Each entry is the address of an argument's value, in the order of the kernel's parameters: the
  // pointer, then the int. Both variables must therefore outlive the calls.
  void *arguments[] = {&devicePointer, &count};

  struct Case {
    const char *name;
    std::function<Result<void>()> call;
  };
  // The calls capture by reference and run only in the loop below. Freeing deviceMemory and
  // hostMemory here is meant to be refused, so both stay allocated and later rows can still use
  // the buffers.
  std::vector<Case> cases = {
      {"allocateCompletionFlag", [&] { return outcome(context->allocateCompletionFlag()); }},
      {"freeCompletionFlag", [&] { return context->freeCompletionFlag(reinterpret_cast<void *>(hostMemory)); }},
      {"registerHostMemory", [&] { return context->registerHostMemory(host.data(), host.size()); }},
      {"unregisterHostMemory", [&] { return context->unregisterHostMemory(host.data()); }},
      {"memAlloc device",
       [&] {
         uint64_t address = 0;
         return context->memAlloc(&address, 64, AllocationKind::Device);
       }},
      {"memAlloc host",
       [&] {
         uint64_t address = 0;
         return context->memAlloc(&address, 64, AllocationKind::PinnedHost);
       }},
      {"memFree device", [&] { return context->memFree(deviceMemory, AllocationKind::Device); }},
      {"memFree host", [&] { return context->memFree(hostMemory, AllocationKind::PinnedHost); }},
      {"enqueueCopyToDevice", [&] { return context->enqueueCopyToDevice((*dst)->ptr(), host.data(), 64); }},
      {"enqueueBatchCopyToDevice",
       [&] {
         const uint64_t dsts[] = {(*dst)->ptr()};
         const void *srcs[] = {host.data()};
         const uint64_t sizes[] = {64};
         return context->enqueueBatchCopyToDevice(dsts, srcs, sizes);
       }},
      {"enqueueCopyFromDevice", [&] { return context->enqueueCopyFromDevice(host.data(), (*src)->ptr(), 64); }},
      {"enqueueSetMemory", [&] { return context->enqueueSetMemory((*dst)->ptr(), 64, 7, 4); }},
      {"memCopyDtoD", [&] { return context->memCopyDtoD(**dst, **src, 0, 64, true); }},
      {"streamPriorityRange",
       [&] {
         int least = 0, greatest = 0;
         return context->streamPriorityRange(&least, &greatest);
       }},
      {"createStream", [&] { return outcome(context->createStream(0)); }},
      {"synchronize", [&] { return context->synchronize(); }},
      {"enqueueEvent", [&] { return outcome(context->enqueueEvent()); }},
      {"enqueueEvent of an event", [&] { return context->enqueueEvent(**event); }},
      {"eventCreate", [&] { return outcome(context->eventCreate()); }},
      {"enqueueWaitFor an event", [&] { return context->enqueueWaitFor(**event); }},
      {"startTimer", [&] { return outcome(context->startTimer()); }},
      {"stopTimer", [&] { return outcome(context->stopTimer(**timer)); }},
  };
  if (function) {
    cases.push_back({"loadFunction (not cached)", [&] {
                       return outcome(context->loadFunction("sticky-miss", api().kernelName, binary, -1, "", 3));
                     }});
    cases.push_back({"enqueueFunctionExecDirect", [&] {
                       return context->enqueueFunctionExecDirect(*function, 1, 1, 1, 1, 1, 1, 0, nullptr, 0, arguments);
                     }});
    cases.push_back({"occupancyMaxActiveBlocksPerMultiprocessor", [&] {
                       int blocks = 0;
                       return context->occupancyMaxActiveBlocksPerMultiprocessor(&blocks, *function, 64, 0);
                     }});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each row, since the operation before has taken the last one.
    context->setAsyncError(ErrorText::borrowed("kept"));
    Fake::clearCallLog();
    Result<void> result = c.call();
    std::vector<std::string> calls = Fake::callLog();
    // The capture query is allowed before the error is noticed, so it is taken out of the log; any
    // other entry left there counts as a driver call.
    calls.erase(std::remove(calls.begin(), calls.end(), api().captureQuery), calls.end());
    // Where the fill does not take the error, it must succeed and leave the error in place. Taking
    // it by hand proves that and clears the context for the next row.
    if (std::string(c.name) == "enqueueSetMemory" && !api().fillTakesStickyError) {
      ASSERT_TRUE(result) << result.errorText();
      EXPECT_STREQ(context->takeAsyncError().errorText(), "kept") << "the next operation reports it";
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_STREQ(result.errorText(), "kept");
    EXPECT_TRUE(calls.empty()) << "first driver call: " << (calls.empty() ? "" : calls.front());
    // A second take finds nothing: the operation has handed the error over and not merely copied
    // it.
    EXPECT_TRUE(context->takeAsyncError()) << "taking the error clears it";
  }
  // These succeed only if the refused frees above really left the memory allocated.
  ASSERT_TRUE(context->memFree(deviceMemory, AllocationKind::Device));
  ASSERT_TRUE(context->memFree(hostMemory, AllocationKind::PinnedHost));
  ASSERT_TRUE(context->synchronize());
}

TEST_P(GPUContextTest, StreamsOfThePoolAndContextsOnThem) {
  namespace Fake = FakeGpu;
  // A new context starts with one stream, number 0, which is its own; asking for it returns the
  // same context and not a second one.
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
  // The context made for stream 1 works on the stream just created, yet shares the driver context,
  // as the check further down shows.
  EXPECT_EQ(*(*onIt)->defaultStreamNativeHandle(), (*created)->nativeHandle());
  Result<RCRef<Driver::DeviceContext>> again = context->getStream(1);
  EXPECT_NE(again->get(), onIt->get()) << "each call makes a new context";
  EXPECT_EQ((*onIt)->driverContext(), context->driverContext());
  // With streams 0 and 1 in the pool, 2 is the first bad number. The text prints the id as
  // unsigned, so -1 appears as 4294967295.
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
    // Holding the first stream keeps the copy to the device pending while the second stream gets
    // its wait and its read. Without a working wait the second stream could read the buffer before
    // 0x5A arrives. Leaving the block releases the first stream and waits for it.
    HeldStream held(*context);
    ASSERT_TRUE(context->enqueueCopyToDevice((*buffer)->ptr(), in.data(), 64));
    ASSERT_TRUE((*onIt)->enqueueWaitFor(*context));
    ASSERT_TRUE((*onIt)->enqueueCopyFromDevice(out.data(), (*buffer)->ptr(), 64));
  }
  // The block has waited for the first stream only; out is filled by the second, so that one needs
  // its own wait.
  ASSERT_TRUE((*onIt)->synchronize());
  EXPECT_EQ(out, in);
}

TEST_P(GPUContextTest, AWaitOnAHostValueHoldsTheStreamUntilTheFlagIsWritten) {
  HeldStream held(*context);
  // The event is recorded behind the wait, so it can become ready only once the flag is written.
  Result<RCRef<Driver::DeviceEvent>> event = context->enqueueEvent();
  ASSERT_TRUE(event) << event.errorText();
  // Gives a stream that ignores the wait time to run on. A wait that works keeps the event unready
  // however long this takes, so the pause cannot cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(*(*event)->isReady()) << "the work behind the wait ran";
  held.release();
  ASSERT_TRUE((*event)->synchronize());
  EXPECT_TRUE(*(*event)->isReady());
}

TEST_P(GPUContextTest, ObjectsOfAnotherKindAreRefusedNotCast) {
  using namespace Driver;
  // this-> is needed: the new variable already hides the method of the same name in its own
  // initialiser.
  const std::string label = this->label();
  // The CPU back end supplies real objects of the same base classes, so the compiler accepts them
  // and only a check at run time can tell them apart.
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
    // Part of the expected text, compared with contains; most event rows give just its beginning.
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
         // Called on the context's own event with the foreign one as argument, so it is the
         // argument's kind that must be checked.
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
  // The context must still work after the refusals, with no error kept from any of them.
  ASSERT_TRUE(context->synchronize());
}

} // namespace Q::Testing

#endif
