//===- test/driver/memory/BufferTest.cpp - Buffers, deferred flushes, host releases -===//
//
// Contexts of a test device whose events complete when the test says so.
// The host manager is kept small through the environment (see
// CMakeLists.txt); the device manager has its defaults: 90 % of the
// device's free memory, taken as one chunk.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/CompletionFlag.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/DeviceGraphMemoryPool.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerFactory.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerFreeList.h"
#include "test/support/TestChunkSource.h"
#include "test/support/TestDevice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace Q;
using namespace Q::Driver;
using Q::Testing::TestContext;
using Q::Testing::TestDevice;

namespace {
// Follows buffers from allocation to reuse, mostly by comparing addresses. Contexts of one device
// share its memory manager, but each has a free list of its own: a released block stays there
// until a flush moves it to the root list, where other contexts can find it. A flush needs two
// steps, completeAll to finish the events and a poll to run the handlers that became ready. The
// later tests cover the fallback to the driver, ranges and copies, host memory shared by several
// contexts, ownership, mapped files, flags and graph pools.
constexpr uint64_t MiB = 1024 * 1024;

// The device reports twice the free memory as its total. The reference adopts the count the new
// object starts with, so no extra release is needed.
RCRef<TestDevice> makeDevice(llvm::StringRef api = "test", uint64_t freeMemory = 64 * MiB, int32_t id = 0) {
  return RCRef<TestDevice>::adopt(new TestDevice(api, 2 * freeMemory, freeMemory, 256, id));
}

// Failure is recorded and gives null, so a caller that goes straight on to ptr() relies on
// success. Written as mustCreate(...)->ptr(), the buffer is a temporary: it is released at the end
// of the statement and only the address is kept as a number.
RCRef<DeviceBuffer> mustCreate(DeviceContext &context, uint64_t size) {
  Result<RCRef<DeviceBuffer>> r = context.enqueueCreateBuffer(size);
  EXPECT_TRUE(r) << r.errorText();
  return r ? r.takeValue() : nullptr;
}

RCRef<DeviceBuffer> mustCreateHost(DeviceContext &context, uint64_t size) {
  Result<RCRef<DeviceBuffer>> r = context.createHostBuffer(size);
  EXPECT_TRUE(r) << r.errorText();
  return r ? r.takeValue() : nullptr;
}

// An empty string means that no error was waiting. Errors met while releasing arrive this way,
// since a destructor has no result to return.
std::string takeAsyncErrorText(DeviceContext &context) {
  Result<void> r = context.takeAsyncError();
  return r ? std::string() : std::string(r.errorText());
}

TEST(DeferredFlush, AContextReusesItsFreedBlockBeforeTheFlush) {
  RCRef<TestDevice> device = makeDevice();
  RCRef<TestContext> a = Testing::makeContext(*device);
  uint64_t first = mustCreate(*a, 4096)->ptr(); // released at once
  uint64_t events = a->eventsRecorded();
  EXPECT_EQ(events, 1u) << "the release queued the flush behind an event";
  EXPECT_TRUE(a->freeList->isFlushPending());
  EXPECT_EQ(mustCreate(*a, 4096)->ptr(), first) << "work on the same context is ordered: reuse at once";
  // The event count stays at 1 because the pending flag is still set; the queued flush is not
  // doubled.
  EXPECT_EQ(a->eventsRecorded(), events) << "a second release while a flush is pending queues none";
}

TEST(DeferredFlush, AnotherContextGetsTheBlockOnlyAfterTheEventCompletesAndItIsPolled) {
  RCRef<TestDevice> device = makeDevice();
  RCRef<TestContext> a = Testing::makeContext(*device), b = Testing::makeContext(*device);
  uint64_t first = mustCreate(*a, 4096)->ptr();

  // This buffer and the next stay alive on purpose. If b freed them, its own list would serve the
  // later requests and the root list would never be asked.
  RCRef<DeviceBuffer> before = mustCreate(*b, 4096);
  EXPECT_NE(before->ptr(), first) << "the device may still use it";
  a->completeAll();
  RCRef<DeviceBuffer> unpolled = mustCreate(*b, 4096);
  EXPECT_NE(unpolled->ptr(), first) << "complete, but nobody ran the flush yet";
  ASSERT_TRUE(a->pollEventHandlers());
  EXPECT_FALSE(a->freeList->isFlushPending());
  RCRef<DeviceBuffer> after = mustCreate(*b, 4096);
  EXPECT_EQ(after->ptr(), first) << "the flush gave it to the root list, where every context finds it";
  EXPECT_TRUE(getDeviceMemoryManager(*device).verifyInvariants());
}

// A block released again must wait for a new event, not profit from one that completed for an
// earlier release. Otherwise b could get memory that a's later work still uses.
TEST(DeferredFlush, EachFlushWaitsForTheEventOfItsOwnRelease) {
  RCRef<TestDevice> device = makeDevice();
  RCRef<TestContext> a = Testing::makeContext(*device), b = Testing::makeContext(*device);
  uint64_t first = mustCreate(*a, 4096)->ptr();
  std::vector<RCRef<DeviceBuffer>> kept; // b's list keeps nothing free of its own
  for (int round = 0; round < 3; ++round) {
    // Finishes the flush left by the previous round, or by the first release when round is 0.
    a->completeAll();
    ASSERT_TRUE(a->pollEventHandlers());
    ASSERT_FALSE(a->freeList->isFlushPending()) << round;
    // The block went to the root list; a takes it again and releases it:
    // a new flush, behind the work queued up to this release.
    RCRef<DeviceBuffer> again = mustCreate(*a, 4096);
    ASSERT_EQ(again->ptr(), first) << round;
    // The explicit release comes before the checks so that the new flush is already queued when
    // they run.
    again.reset();
    EXPECT_TRUE(a->freeList->isFlushPending()) << round;
    // The release before the loop recorded event 1, so rounds 0, 1 and 2 expect 2, 3 and 4.
    EXPECT_EQ(a->eventsRecorded(), uint64_t(round) + 2) << round;
    // The new event is not complete, so this poll must leave the flush queued.
    ASSERT_TRUE(a->pollEventHandlers());
    kept.push_back(mustCreate(*b, 4096));
    EXPECT_NE(kept.back()->ptr(), first) << "round " << round << ": the device may still use it";
  }
  a->completeAll();
  ASSERT_TRUE(a->pollEventHandlers());
  EXPECT_EQ(mustCreate(*b, 4096)->ptr(), first);
  EXPECT_TRUE(getDeviceMemoryManager(*device).verifyInvariants());
}

TEST(DeferredFlush, AContextEndsWithItsFlushStillQueued) {
  RCRef<TestDevice> device = makeDevice();
  RCRef<TestContext> a = Testing::makeContext(*device), b = Testing::makeContext(*device);
  uint64_t freed = mustCreate(*a, 4096)->ptr();
  ASSERT_TRUE(a->freeList->isFlushPending());
  a.reset(); // its end waits for the release's event and runs the flush
  // Nothing here completed events or polled, so finding the block proves that the context did both
  // while ending.
  EXPECT_EQ(mustCreate(*b, 4096)->ptr(), freed);
  EXPECT_TRUE(getDeviceMemoryManager(*device).verifyInvariants());
}

TEST(DeferredFlush, SiblingPollingRunsOtherContextsReadyFlushes) {
  RCRef<TestDevice> device = makeDevice();
  RCRef<TestContext> a = Testing::makeContext(*device), b = Testing::makeContext(*device);
  uint64_t freed = mustCreate(*a, 8192)->ptr();
  // Taken while a still holds its block, so b gets other memory, and keeps it, leaving b's own
  // list empty for the last request.
  RCRef<DeviceBuffer> keepApart = mustCreate(*b, 8192);
  a->completeAll();
  EXPECT_TRUE(a->freeList->isFlushPending());
  // The argument is the context to leave out: b asks, and the lists of the others are polled.
  getDeviceMemoryManager(*device).pollSiblingFreeLists(b.get());
  EXPECT_FALSE(a->freeList->isFlushPending()) << "b's poll ran a's ready handler";
  EXPECT_EQ(mustCreate(*b, 8192)->ptr(), freed);
}

TEST(DeferredFlush, InArenaModeAMissPollsTheSiblingsBeforeTheDriver) {
  RCRef<TestDevice> device = makeDevice();
  device->vmmGranule = 2 * MiB; // pages of 256 MiB: the budget is one page
  RCRef<TestContext> a = Testing::makeContext(*device), b = Testing::makeContext(*device);
  MemoryManager &manager = getDeviceMemoryManager(*device);
  ASSERT_TRUE(manager.inArenaMode());
  // 90 % of 64 MiB is about 58 MiB, which rounds up to one page of 256 MiB.
  ASSERT_EQ(manager.stats().maxCacheSize, 256 * MiB);

  mustCreate(*a, 256 * MiB).reset(); // the whole budget, now held by a's list
  // The miss polls a as well, but a's event is still open, so no block comes back and the driver
  // is the last resort.
  RCRef<DeviceBuffer> direct = mustCreate(*b, MiB);
  EXPECT_EQ(b->directAllocs.load(), 1) << "a's release is not complete yet: the driver serves b";
  direct.reset();

  a->completeAll();
  RCRef<DeviceBuffer> cached = mustCreate(*b, MiB);
  // The count is still 1, which tells a cached block from a second direct allocation.
  EXPECT_EQ(b->directAllocs.load(), 1) << "b's miss ran a's ready flush and found the memory in the root list";
  EXPECT_FALSE(a->freeList->isFlushPending());
  EXPECT_TRUE(manager.verifyInvariants());
}

TEST(DeferredFlush, SiblingPollingSkipsItselfAndSurvivesAContextDyingInAHandler) {
  RCRef<TestDevice> device = makeDevice();
  RCRef<TestContext> a = Testing::makeContext(*device), b = Testing::makeContext(*device);
  // A handler on a that drops the last reference of a third context: its
  // lists unregister while the poll is under way.
  TestContext *third = Testing::makeContext(*device).release();
  // release() above turned the reference into a raw pointer, so the handler now owns the context.
  // Adopting the pointer and resetting it drops the last reference exactly once, in the middle of
  // the poll.
  ASSERT_TRUE(a->enqueueEventHandler([third] { RCRef<TestContext>::adopt(third).reset(); }));
  a->completeAll();
  getDeviceMemoryManager(*device).pollSiblingFreeLists(b.get());
  // The one event belongs to the handler queued above.
  EXPECT_EQ(a->eventsRecorded(), 1u);
  EXPECT_TRUE(getDeviceMemoryManager(*device).verifyInvariants());
}

TEST(DeferredFlush, AFailedQueuingRestoresTheListAndIsReported) {
  RCRef<TestDevice> device = makeDevice();
  RCRef<TestContext> a = Testing::makeContext(*device);
  // The buffer's release is what tries to record the event, so the error cannot be returned and is
  // kept on the context.
  a->eventsFail = true;
  uint64_t freed = mustCreate(*a, 4096)->ptr();
  EXPECT_NE(takeAsyncErrorText(*a).find("cannot record an event"), std::string::npos);
  EXPECT_FALSE(a->freeList->isFlushPending()) << "the list can queue its flush again";
  a->eventsFail = false;
  EXPECT_EQ(mustCreate(*a, 4096)->ptr(), freed) << "the block stayed with its list";
  EXPECT_TRUE(a->freeList->isFlushPending()) << "the next release queued the flush";
  a->completeAll();
  ASSERT_TRUE(a->pollEventHandlers());
  // The bytes have changed lists: the root list holds them and the context's list is empty.
  EXPECT_GT(a->freeList->manager().rootFreeList().heldBytes(), 0u);
  EXPECT_EQ(a->freeList->heldBytes(), 0u);
}

// A flush whose sub-list its own context has taken again moves nothing, and
// says so in the log as every flush does.
TEST(DeferredFlush, AFlushThatFindsNothingToMoveIsStillLogged) {
  RCRef<TestDevice> device = makeDevice();
  RCRef<TestContext> a = Testing::makeContext(*device);
  Testing::TestChunkSource chunks;
  ::testing::internal::CaptureStderr();
  // A manager of its own, because logging is chosen at construction and the device's manager is
  // created without this test's settings.
  auto manager =
      std::make_unique<MemoryManager>(chunks, 4 * MiB, MiB, 64, MemorySpace::Device, CacheMissPolicy::AllocateDirectly,
                                      MemoryManagerDiagnostics{/*log=*/true, false});
  {
    // The inner scope ends the list before the manager it refers to releases its chunks.
    MemoryManagerFreeList list(a.get(), *manager, &manager->rootFreeList(), FreeListFlush::Deferred, "logged");
    uint64_t block = *list.allocate(4096, 2);
    ASSERT_TRUE(list.free(block)); // queues the flush of sub-list 0
    // The allocation empties sub-list 0, but the handler for it stays queued and will find nothing
    // there.
    ASSERT_EQ(*list.allocate(4096, 2), block) << "taken again from sub-list 0";
    a->completeAll();
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    // The capture was restarted just before, so the log holds what the handler writes and not the
    // earlier allocations.
    ASSERT_TRUE(a->pollEventHandlers());
    std::string log = ::testing::internal::GetCapturedStderr();
    char parent[64];
    // The log names the parent list by address, so the expected text is built with the same %p
    // format.
    std::snprintf(parent, sizeof parent, "%p", static_cast<void *>(&manager->rootFreeList()));
    std::string flushing = "[logged] flushing id: 0 to parent " + std::string(parent);
    EXPECT_NE(log.find("[logged] Running flush handler id: 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find(flushing + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find(flushing + " : Done - , "), std::string::npos) << log;
    EXPECT_FALSE(list.isFlushPending());
    ::testing::internal::CaptureStderr();
    // The block must be back in the list before the list ends; this release queues one more flush,
    // which is completed and run straight away.
    ASSERT_TRUE(list.free(block));
    a->completeAll();
    ASSERT_TRUE(a->pollEventHandlers()); // the list ends with nothing queued
  }
  manager->releaseAllChunks();
  manager.reset();
  ::testing::internal::GetCapturedStderr();
}

// The list is chosen when the buffer is created, not when it is released: capturing is already off
// at the release, yet the block returns to the graph list.
TEST(DeferredFlush, GraphListsNeverQueueFlushes) {
  RCRef<TestDevice> device = makeDevice();
  RCRef<TestContext> a = Testing::makeContext(*device);
  a->capturing = true;
  RCRef<DeviceBuffer> captured = mustCreate(*a, 4096);
  a->capturing = false;
  captured.reset();
  EXPECT_EQ(a->eventsRecorded(), 0u);
  EXPECT_FALSE(a->graphFreeList->isFlushPending());
  // The whole block stays in the graph list, ready for the next captured allocation.
  EXPECT_EQ(a->graphFreeList->heldBytes(), 4096u);
}

TEST(Fallback, ExhaustedCacheAllocatesDirectlyAndFreesDirectly) {
  RCRef<TestDevice> device = makeDevice("test", 4 * MiB);
  RCRef<TestContext> a = Testing::makeContext(*device);
  // 90 % of 4 MiB as one chunk; the second buffer does not fit.
  RCRef<DeviceBuffer> big = mustCreate(*a, 3 * MiB);
  // After the 3 MiB buffer less than 1 MiB is left in the chunk, so the request misses the cache
  // and goes to the driver.
  RCRef<DeviceBuffer> direct = mustCreate(*a, MiB);
  EXPECT_EQ(a->directAllocs.load(), 1);
  direct.reset();
  // A block that came from the driver returns there and does not enter a free list.
  EXPECT_EQ(a->directFrees.load(), 1);
  // The release reported nothing, so the direct free took the address without an error.
  EXPECT_EQ(takeAsyncErrorText(*a), "");
}

TEST(Fallback, CapturingContextWithAFullCacheRefusesTheDriver) {
  RCRef<TestDevice> device = makeDevice("test", 4 * MiB);
  RCRef<TestContext> a = Testing::makeContext(*device);
  a->capturing = true;
  ::testing::internal::CaptureStderr();
  // The request exceeds the whole cache of about 3.6 MiB. Outside a capture the driver would serve
  // it; during one the miss is an error.
  Result<RCRef<DeviceBuffer>> r = a->enqueueCreateBuffer(8 * MiB);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix. The text goes on with the list's address, which
  // differs from run to run, so the size is looked for separately.
  EXPECT_EQ(std::string(r.errorText())
                .rfind("[Use only memory manager mode]: Memory manager cannot satisfy "
                       "allocation (memory manager is disabled): test[0] on 0x",
                       0),
            0u)
      << r.errorText();
  EXPECT_NE(std::string(r.errorText()).find(" (size: 8MB)"), std::string::npos);
  EXPECT_NE(log.find("oom log request=8MB reason=\"graph capturing in progress, no driver fallback\""),
            std::string::npos)
      << log;
  EXPECT_EQ(a->directAllocs.load(), 0);
}

TEST(Fallback, OnlyModeWithADisabledManagerRefusesTheDriver) {
  RCRef<TestDevice> device = makeDevice();
  RCRef<TestContext> a = Testing::makeContext(*device);
  Testing::TestChunkSource source("only", 2);
  // Sizes of zero make a disabled manager, and the Fail policy forbids going round it.
  MemoryManager disabled(source, 0, 0, 64, MemorySpace::Device, CacheMissPolicy::Fail, {});
  // The list is tied to a although the manager is not a's, so that a fallback to the driver would
  // show in a's counters.
  MemoryManagerFreeList list(a.get(), disabled, &disabled.rootFreeList(), FreeListFlush::Deferred, "freeList");
  ::testing::internal::CaptureStderr();
  Result<uint64_t> r = list.allocate(100, 2);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  char expected[256];
  std::snprintf(expected, sizeof expected,
                "[Use only memory manager mode]: Memory manager cannot satisfy allocation (memory manager is "
                "disabled): only[2] on %p (size: 100B)",
                static_cast<void *>(&list));
  EXPECT_STREQ(r.errorText(), expected);
  EXPECT_NE(log.find("##(only[2])##: oom log request=100B reason=\"use-only-memory-manager-mode with mm disabled\""),
            std::string::npos)
      << log;
  EXPECT_EQ(a->directAllocs.load(), 0);
}

TEST(Fallback, DirectAllocationFailureIsReturnedAfterTheOutOfMemoryLog) {
  RCRef<TestDevice> device = makeDevice("test", 4 * MiB);
  RCRef<TestContext> a = Testing::makeContext(*device);
  // Both ways fail now: 8 MiB does not fit the cache, and the driver refuses. The caller gets the
  // driver's own text, while the log wraps it in a reason.
  a->failMemAlloc = true;
  ::testing::internal::CaptureStderr();
  Result<RCRef<DeviceBuffer>> r = a->enqueueCreateBuffer(8 * MiB);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_STREQ(r.errorText(), "injected allocation failure");
  EXPECT_NE(log.find("reason=\"device driver memAlloc failed: injected allocation failure\""), std::string::npos)
      << log;
}

// Code that handles addresses must know this value: it stands for "no memory", and an empty buffer
// must not be recognised by a null address.
TEST(EmptyBuffers, HaveTheAllOnesAddressAndFreeNothing) {
  RCRef<TestDevice> device = makeDevice();
  RCRef<TestContext> a = Testing::makeContext(*device);
  for (bool host : {false, true}) {
    Result<RCRef<DeviceBuffer>> r = host ? a->createHostBuffer(0) : a->enqueueCreateBuffer(0);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->ptr(), ~uint64_t(0));
    EXPECT_EQ((*r)->byteSize(), 0u);
    // Even an empty buffer asked for as host memory does not count as host memory.
    EXPECT_FALSE((*r)->isHost());
  }
  EXPECT_EQ(a->eventsRecorded(), 0u);
  // The manager's chunk is taken at the first real allocation, so two empty buffers leave it
  // untouched.
  EXPECT_EQ(device->chunkAllocs.load(), 0);
}

TEST(SubBuffers, RangesAreCheckedWithoutWrapAroundAndKeepTheirParent) {
  RCRef<TestDevice> device = makeDevice();
  RCRef<TestContext> a = Testing::makeContext(*device);
  RCRef<DeviceBuffer> parent = mustCreate(*a, 64);
  uint64_t base = parent->ptr();
  // The sum of offset and length must not be formed unchecked: UINT64_MAX + 1 wraps to 0 and would
  // pass as within 64 bytes. 33 + 32 is 65, one byte too far. An empty range may start at 64, the
  // end, but not at 65.
  struct {
    uint64_t offset, len;
    bool ok;
  } cases[] = {{0, 64, true},   {1, 64, false},         {64, 0, true},          {32, 32, true},
               {33, 32, false}, {UINT64_MAX, 1, false}, {1, UINT64_MAX, false}, {UINT64_MAX, UINT64_MAX, false},
               {65, 0, false}};
  for (auto c : cases) {
    Result<RCRef<DeviceBuffer>> r = parent->createSubBuffer(c.offset, c.len);
    ASSERT_EQ(bool(r), c.ok) << c.offset << "+" << c.len;
    if (!r) {
      EXPECT_NE(std::string(r.errorText()).find("offset, len and elem_size are out of range"), std::string::npos);
      continue;
    }
    EXPECT_EQ((*r)->byteSize(), c.len);
    // An empty range gets the all-ones address as well, and not the parent's address plus the
    // offset.
    EXPECT_EQ((*r)->ptr(), c.len == 0 ? ~uint64_t(0) : base + c.offset);
    EXPECT_EQ(&(*r)->context(), a.get());
  }
  RCRef<DeviceBuffer> range = parent->createSubBuffer(16, 16).takeValue();
  // Drops the test's handle only; the range still refers to the parent, so no release is queued.
  parent.reset();
  EXPECT_EQ(a->eventsRecorded(), 0u) << "the range keeps its parent's memory";
  range.reset();
  EXPECT_EQ(a->eventsRecorded(), 1u) << "the last range gives it back";
}

TEST(Copies, BoundsAreCheckedWithoutWrapAroundAndExactlyTheRequestedBytesMove) {
  RCRef<TestDevice> device = makeDevice();
  RCRef<TestContext> a = Testing::makeContext(*device);
  RCRef<DeviceBuffer> src = mustCreateHost(*a, 16), dst = mustCreateHost(*a, 16), small = mustCreateHost(*a, 4);
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i)
    bytes[i] = static_cast<unsigned char>(i + 1);
  ASSERT_TRUE(src->copyFrom(bytes));
  // The filler shows writes that should not happen: it has to survive wherever no copy was
  // allowed. Host buffers can be written directly through their address.
  std::memset(reinterpret_cast<void *>(dst->ptr()), 0xEE, 16);

  // UINT64_MAX + 16 wraps to 15, which an unchecked sum would accept for a source of 16 bytes. An
  // offset of 16 with size 0 is valid: nothing is read at the end.
  struct {
    uint64_t offset, size;
    DeviceBuffer *dst;
    const char *error;
  } cases[] = {{8, 16, dst.get(), "not enough data in src"},
               {UINT64_MAX, 16, dst.get(), "not enough data in src"},
               {16, UINT64_MAX, dst.get(), "not enough data in src"},
               {0, 17, dst.get(), "not enough data in src"},
               {0, 8, small.get(), "not enough space in dst"},
               {4, 8, dst.get(), nullptr},
               {16, 0, dst.get(), nullptr}};
  for (auto c : cases) {
    Result<void> r = src->copyTo(*c.dst, c.offset, c.size);
    if (c.error) {
      ASSERT_FALSE(r) << c.offset << "+" << c.size;
      EXPECT_NE(std::string(r.errorText()).find(c.error), std::string::npos) << r.errorText();
    } else {
      ASSERT_TRUE(r) << r.errorText();
    }
  }
  unsigned char out[16];
  // Bytes 0 to 7 now hold source bytes 4 to 11, that is the values 5 to 12. Bytes 8 to 15 still
  // hold 0xEE, so neither the refused copies nor the good one wrote there.
  ASSERT_TRUE(dst->copyTo(out));
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(out[i], i < 8 ? bytes[4 + i] : 0xEE) << i;
}

TEST(Copies, RoutesByWhereTheMemoryLives) {
  // The device names are the APIs that the copy compares. Every context counts what it is asked to
  // do, so the counters tell which side carried out a copy.
  RCRef<TestDevice> gpu = makeDevice("test"), cpu = makeDevice("cpu", 64 * MiB, 0), other = makeDevice("other");
  RCRef<TestContext> g = Testing::makeContext(*gpu), g2 = Testing::makeContext(*gpu), c = Testing::makeContext(*cpu),
                     o = Testing::makeContext(*other);
  RCRef<DeviceBuffer> deviceBuffer = mustCreate(*g, 32), otherDevice = mustCreate(*g2, 32),
                      pinned = mustCreateHost(*g, 32), cpuBuffer = mustCreate(*c, 32), foreign = mustCreate(*o, 32);

  // From a CPU buffer: the CPU context is synchronised first, the copy is a
  // host-to-device copy of the destination's context.
  ASSERT_TRUE(cpuBuffer->copyTo(*deviceBuffer, 0, 32));
  // Queued CPU work may still be writing the source, so it has to finish before another device
  // reads it.
  EXPECT_EQ(c->synchronizations.load(), 1);
  EXPECT_EQ(g->copiesToDevice.load(), 1);
  // From pinned host memory of a GPU context: no synchronisation.
  ASSERT_TRUE(pinned->copyTo(*otherDevice, 0, 32));
  EXPECT_EQ(g->synchronizations.load(), 0);
  EXPECT_EQ(g2->copiesToDevice.load(), 1);
  // To host memory: a device-to-host copy of the source's context.
  ASSERT_TRUE(deviceBuffer->copyTo(*pinned, 0, 32));
  EXPECT_EQ(g->copiesFromDevice.load(), 1);
  // Device to device on one API.
  ASSERT_TRUE(deviceBuffer->copyTo(*otherDevice, 0, 32));
  // The destination's context runs the copy, so the count rises on g2 and not on g.
  EXPECT_EQ(g2->copiesDtoD.load(), 1);
  // Different APIs.
  Result<void> mismatch = deviceBuffer->copyTo(*foreign, 0, 32);
  ASSERT_FALSE(mismatch);
  EXPECT_STREQ(mismatch.errorText(), "Device API mismatch copying from \"test\" to \"other\"");
}

TEST(HostRelease, MemoryReturnsOnlyAfterTheOwnerAndEveryUserPassedTheRelease) {
  RCRef<TestDevice> device = makeDevice();
  RCRef<TestContext> owner = Testing::makeContext(*device), user = Testing::makeContext(*device);
  RCRef<DeviceBuffer> host = mustCreateHost(*owner, 4096);
  uint64_t address = host->ptr();
  RCRef<DeviceBuffer> target = mustCreate(*user, 4096);
  ASSERT_TRUE(host->copyTo(*target, 0, 4096)); // the user context reads it
  // The list names contexts other than the owner that have used the memory; the owner is waited
  // for in any case.
  ASSERT_EQ(host->users.size(), 1u);
  RCRef<DeviceBuffer> range = host->createSubBuffer(0, 16).takeValue();
  ASSERT_TRUE(range->copyTo(*target, 0, 16));
  EXPECT_EQ(host->users.size(), 1u) << "a range records on its root, once";
  range.reset();

  // The release splits into one share for the owner and one for each user. The memory returns to
  // the owner's list when the last share has gone.
  host.reset();
  EXPECT_NE(mustCreateHost(*owner, 4096)->ptr(), address);
  owner->completeAll();
  ASSERT_TRUE(owner->pollEventHandlers());
  // The owner's share has gone by now, so the user's alone holds the memory back.
  EXPECT_NE(mustCreateHost(*owner, 4096)->ptr(), address) << "the user has not passed the release yet";
  user->completeAll();
  ASSERT_TRUE(user->pollEventHandlers());
  EXPECT_EQ(mustCreateHost(*owner, 4096)->ptr(), address) << "both passed it: the owner's list has it back";
}

/// Every block of \p manager is back in its root list.
void expectAllMemoryBack(MemoryManager &manager) {
  // Equal numbers of free blocks and chunks mean that every chunk has merged back into one block.
  // Comparing the root list's bytes with all free bytes shows that no other list still holds
  // memory.
  EXPECT_TRUE(manager.verifyInvariants());
  MemoryManagerStats s = manager.stats();
  EXPECT_EQ(s.freeBlocks, s.chunkCount);
  EXPECT_EQ(manager.rootFreeList().heldBytes(), s.freeBytes);
  if (!manager.inArenaMode())
    EXPECT_EQ(s.freeBytes, s.cacheSize);
}

// A context whose class leaves its handlers to the base, as a plug-in's
// does, ends with host releases queued, in either order of release; a
// release queued on a user context keeps the owner until the user ends.
TEST(HostRelease, AContextEndsWithReleasesQueuedInEveryOrder) {
  // The third order differs by the copy below: it makes user a user of the host buffer, so a share
  // of the release is queued there and keeps the owner alive.
  enum Order { BufferFirst, ContextFirst, UserHoldsTheOwner };
  for (Order order : {BufferFirst, ContextFirst, UserHoldsTheOwner}) {
    SCOPED_TRACE(order);
    // A new device per order keeps blocks and queued handlers of one order out of the next.
    RCRef<TestDevice> device = makeDevice();
    RCRef<TestContext> owner = Testing::makeContext(*device), user = Testing::makeContext(*device);
    RCRef<DeviceBuffer> host = mustCreateHost(*owner, 4096);
    RCRef<DeviceBuffer> onUser = mustCreate(*user, 4096);
    if (order == UserHoldsTheOwner)
      ASSERT_TRUE(host->copyTo(*onUser, 0, 4096));
    // Released before the contexts end, so the user also has a device block waiting in its own
    // list.
    onUser.reset();
    if (order == ContextFirst) {
      owner.reset();
      host.reset(); // the last reference of the owner goes with the buffer
    } else {
      host.reset();
      owner.reset();
    }
    // In the third order this ends the user's share, and with it the last hold on the owner.
    user.reset();
    // The managers are reached through the device, which outlives the contexts here.
    expectAllMemoryBack(*device->hostMemoryManager);
    expectAllMemoryBack(getDeviceMemoryManager(*device));
  }
}

TEST(HostRelease, AUserThatCannotQueueItsShareIsSynchronisedAndReports) {
  RCRef<TestDevice> device = makeDevice();
  RCRef<TestContext> owner = Testing::makeContext(*device), user = Testing::makeContext(*device);
  RCRef<DeviceBuffer> host = mustCreateHost(*owner, 4096);
  uint64_t address = host->ptr();
  RCRef<DeviceBuffer> target = mustCreate(*user, 4096);
  ASSERT_TRUE(host->copyTo(*target, 0, 4096));
  // Set after the copy, so that the user is already recorded and only its share of the release
  // fails to queue.
  user->eventsFail = true;
  host.reset();
  // Waiting for the user's work replaces the missing event: afterwards the user cannot touch the
  // memory, so its share can go at once.
  EXPECT_EQ(user->synchronizations.load(), 1) << "synchronised before its share went";
  EXPECT_NE(takeAsyncErrorText(*user).find("cannot record an event"), std::string::npos);
  // Only the owner's share is still open, so polling the owner is enough.
  owner->completeAll();
  ASSERT_TRUE(owner->pollEventHandlers());
  EXPECT_EQ(mustCreateHost(*owner, 4096)->ptr(), address);
}

TEST(Ownership, MovesWithinADeviceOnly) {
  // Both devices use the same API and differ in their id, so the API alone does not allow a move.
  RCRef<TestDevice> device = makeDevice(), other = makeDevice("test", 64 * MiB, 1);
  RCRef<TestContext> a = Testing::makeContext(*device), b = Testing::makeContext(*device),
                     elsewhere = Testing::makeContext(*other);
  RCRef<DeviceBuffer> buffer = mustCreate(*a, 256);
  Result<void> refused = buffer->reassignOwnershipTo(*elsewhere);
  ASSERT_FALSE(refused);
  EXPECT_NE(std::string(refused.errorText()).find("cannot reassign a buffer between different devices"),
            std::string::npos);
  // A refused move leaves the buffer with its old owner.
  EXPECT_EQ(&buffer->context(), a.get());
  ASSERT_TRUE(buffer->reassignOwnershipTo(*b));
  EXPECT_EQ(&buffer->context(), b.get());
  // Work a queued on the buffer may still run, so b must order itself behind it before using the
  // memory.
  EXPECT_EQ(b->waits.load(), 1) << "b waits for a's queued work";
  uint64_t address = buffer->ptr();
  buffer.reset();
  EXPECT_TRUE(b->freeList->isFlushPending()) << "released on its new owner, behind its work";
  EXPECT_FALSE(a->freeList->isFlushPending());
  EXPECT_NE(mustCreate(*a, 256)->ptr(), address) << "the old owner must not reuse it before b passed the release";
  // The block lies in b's list, where b may reuse it without waiting for the flush.
  EXPECT_EQ(mustCreate(*b, 256)->ptr(), address);
  EXPECT_TRUE(getDeviceMemoryManager(*device).verifyInvariants());
}

TEST(Ownership, SynchronizeOnANativeStreamWaitsForTheContext) {
  RCRef<TestDevice> device = makeDevice();
  RCRef<TestContext> a = Testing::makeContext(*device);
  RCRef<DeviceBuffer> buffer = mustCreate(*a, 256);
  // A null stream waits on the host for the owning context.
  ASSERT_TRUE(buffer->synchronize(nullptr));
  EXPECT_EQ(a->synchronizations.load(), 1);
  // The counter is static and may carry waits of other tests, so the difference is compared.
  int before = Testing::FakeStream::waits.load();
  // The pointer serves as an opaque handle and names no real object; the fake stream just counts
  // the wait.
  ASSERT_TRUE(buffer->synchronize(reinterpret_cast<void *>(0x1234)));
  EXPECT_EQ(Testing::FakeStream::waits.load(), before + 1);
}

TEST(MappedFiles, TheMappingLivesAsLongAsTheBuffer) {
  RCRef<TestDevice> device = makeDevice();
  RCRef<TestContext> a = Testing::makeContext(*device);
  static char contents[] = "mapped";
  int unmapped = 0;
  // The deleter counts instead of freeing, since contents is a static array.
  a->mapping = MappedRegion{std::shared_ptr<void>(contents, [&](void *) { ++unmapped; }), 6,
                            reinterpret_cast<uint64_t>(contents)};
  RCRef<DeviceBuffer> buffer = a->memmapFile("model.bin").takeValue();
  // Drops the context's own copy of the mapping. With it in place the buffer would not hold the
  // last reference, and the count below would stay at 0.
  a->mapping = MappedRegion{};
  EXPECT_EQ(buffer->ptr(), reinterpret_cast<uint64_t>(contents));
  EXPECT_EQ(buffer->byteSize(), 6u);
  EXPECT_EQ(unmapped, 0);
  buffer.reset();
  EXPECT_EQ(unmapped, 1);

  // A mapping without anything to unmap is never handed to a free list or
  // to the driver.
  a->mapping = MappedRegion{nullptr, 6, reinterpret_cast<uint64_t>(contents)};
  // Without an owner there is nothing to run at the end, and the address came from no allocator,
  // so giving it back would be an error.
  a->memmapFile("model.bin").takeValue().reset();
  EXPECT_EQ(a->directFrees.load(), 0);
  EXPECT_EQ(takeAsyncErrorText(*a), "");
  Result<RCRef<DeviceBuffer>> missing = a->memmapFile("");
  ASSERT_FALSE(missing);
  EXPECT_STREQ(missing.errorText(), "no such file");
}

TEST(CompletionFlags, SignalLoadResetAndRelease) {
  RCRef<TestDevice> device = makeDevice();
  RCRef<TestContext> a = Testing::makeContext(*device);
  auto *word = static_cast<uint64_t *>(std::malloc(8));
  // The flag takes over the word and gives it back through the context when its last reference
  // goes.
  auto flag = RCRef<CompletionFlag>::adopt(new CompletionFlag(*a, word, 0xd000));
  // This clears the word, which malloc leaves undefined, and must come before the first load. The
  // later flag.reset() is a different call: it drops the reference.
  flag->reset();
  EXPECT_EQ(flag->load(), 0u);
  flag->signal(42);
  EXPECT_EQ(flag->load(), 42u);
  EXPECT_EQ(flag->deviceAddress(), 0xd000u);
  flag.reset();
  EXPECT_EQ(a->flagsFreed.load(), 1);
  EXPECT_EQ(takeAsyncErrorText(*a), "");

  a->failFlagFree = true;
  // The free fails inside the destructor, so the error is left on the context.
  RCRef<CompletionFlag>::adopt(new CompletionFlag(*a, std::malloc(8), 0)).reset();
  EXPECT_NE(takeAsyncErrorText(*a).find("cannot free the flag"), std::string::npos);
}

TEST(GraphMemoryPools, AreNumberedInTurnAndKeepTheirBlocks) {
  RCRef<TestDevice> device = makeDevice();
  RCRef<TestContext> a = Testing::makeContext(*device);
  for (uint64_t expected = 0; expected < 3; ++expected) {
    // share adds a reference of the pool's own; adopting the pointer would take over the one that
    // a still holds.
    auto pool = RCRef<DeviceGraphMemoryPool>::adopt(new DeviceGraphMemoryPool(RCRef<DeviceContext>::share(a.get())));
    EXPECT_EQ(pool->id(), expected);
    EXPECT_EQ(pool->deviceList().name(), "DeviceGraphMemoryPool(id=" + std::to_string(expected) + ", device)");
    EXPECT_EQ(pool->hostList().name(), "DeviceGraphMemoryPool(id=" + std::to_string(expected) + ", host)");
    Result<uint64_t> block = pool->deviceList().allocate(1024, 2);
    ASSERT_TRUE(block);
    Result<uint64_t> kept = pool->deviceList().allocate(1024, 2);
    // One block is freed and one kept, so the end of the pool meets both cases.
    ASSERT_TRUE(pool->deviceList().free(*block));
    EXPECT_FALSE(pool->deviceList().isFlushPending());
    EXPECT_EQ(pool->deviceList().heldBytes(), 1024u);
    pool.reset();
    // The block still in use now belongs to the root list; released on a
    // context, it waits on that context's list like any other.
    ASSERT_TRUE(a->freeList->free(*kept));
    // The flush of this list is never completed here, so the blocks pile up round by round: 1024,
    // 2048, then 3072 bytes.
    EXPECT_EQ(a->freeList->heldBytes(), 1024u * (expected + 1));
  }
  EXPECT_EQ(a->eventsRecorded(), 1u) << "the pool lists queued nothing; the context's list one flush";
  EXPECT_TRUE(getDeviceMemoryManager(*device).verifyInvariants());
}

TEST(MemoryReport, CachingManagerAnswersForTheContext) {
  RCRef<TestDevice> device = makeDevice("test", 64 * MiB);
  RCRef<TestContext> a = Testing::makeContext(*device);
  Result<MemoryInfo> info = a->getMemoryInfo();
  ASSERT_TRUE(info);
  // 90 % of 67108864 is about 60397978 bytes, or 230.4 units of 262144. Rounded up to 231 units
  // this is 60555264.
  uint64_t budget = 60555264; // 90 % of 64 MiB, rounded up to 256 KiB
  EXPECT_EQ(info->total, budget);
  EXPECT_EQ(info->free, budget);
  RCRef<DeviceBuffer> b = mustCreate(*a, MiB);
  // Without an arena the buffer's own bytes are taken off, here exactly 1 MiB, which leaves
  // 59506688.
  EXPECT_EQ(a->getMemoryInfo()->free, budget - MiB);
  EXPECT_EQ(device->allocationAlignment(), 256u);
}

} // namespace
