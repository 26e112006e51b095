//===- test/driver/cuda/CUDAContextTest.cpp - CUDA contexts on the fake machine -===//
//
// Contexts, memory, streams, events and timers of the CUDA back end against
// the fake libcuda.so.1, whose streams run their work in order on worker
// threads. Devices are made once per process: each suite runs as its own
// process (see CMakeLists.txt).
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/CPU/CpuDevice.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceEvent.h"
#include "TAVRIK/lib/Driver/DeviceContext/CompletionFlag.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceEvent.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceStream.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceTimer.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManager.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerFactory.h"
#include "test/driver/gpu-common/Contains.h"
#include "test/driver/gpu-common/GPUContextTests.h"
#include "test/fakes/gpu/FakeGpuMachine.h"
#include "test/support/DeviceContextContract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace Q;
using namespace Q::Driver;
namespace Fake = Q::Testing::FakeGpu;

namespace Q::Testing {
// Runs CUDA contexts against the fake driver and checks which handles stay alive, which driver
// calls are made and in what order, and which errors come back. The suites shared with other GPU
// back ends are instantiated first, with CUDA's entry points as data; the tests below cover what
// is particular to CUDA. They mostly take a context from makeContext, act on it, then read the
// fake's live handle counts and call log. That state is shared by the whole process, so a test
// takes a baseline or clears the log just before the step it measures. HeldStream keeps stream
// work pending while a test looks, and synchronize lets deferred work finish.
constexpr char CudaApi[] = "cuda";
INSTANTIATE_TYPED_TEST_SUITE_P(Cuda, DeviceContextContract, GPUContextMaker<CudaApi>);
INSTANTIATE_TEST_SUITE_P(Cuda, GPUContextTest,
                         testing::Values(GPUContextApi{"cuda",
                                                       "cuStreamCreateWithPriority",
                                                       {"cuMemcpyDtoDAsync_v2", "cuMemcpyPeerAsync"},
                                                       {0, 3, 7},
                                                       {"cuMemAlloc_v2", "cuMemFree_v2", "cuMemFreeHost"}}));
} // namespace Q::Testing

namespace {

using Q::Testing::contains;
using Q::Testing::HeldStream;

// The downcast holds because the context was asked for by the name "cuda". The generic reference
// is still alive while share builds the typed one. A failed creation comes back as a null
// reference.
RCRef<CUDADeviceContext> makeContext(int id = 0) {
  RCRef<DeviceContext> made = Q::Testing::makeGPUContext("cuda", id);
  return made ? RCRef<CUDADeviceContext>::share(static_cast<CUDADeviceContext *>(made.get())) : nullptr;
}

/// Calls of \p entry in the fake's log after the first call of \p after.
bool calledAfter(const std::vector<std::string> &log, const std::string &entry, const std::string &after) {
  // The search for the entry starts at the first occurrence of the other call, so earlier calls do
  // not count. For the log {free, sync} a free after a sync is false; for {free, sync, free} it is
  // true. If the second name is missing the answer is false.
  auto first = std::find(log.begin(), log.end(), after);
  return first != log.end() && std::find(first, log.end(), entry) != log.end();
}

TEST(CudaContext, BuffersComeFromTheArenaRoad) {
  RCRef<CUDADeviceContext> context = makeContext();
  ASSERT_TRUE(context);
  MemoryManager &manager = getDeviceMemoryManager(context->device());
  EXPECT_TRUE(manager.inArenaMode()) << "the CUDA device prefers virtual memory";

  Result<RCRef<DeviceBuffer>> buffer = context->enqueueCreateBuffer(1 << 20);
  ASSERT_TRUE(buffer) << buffer.errorText();
  // In arena mode a buffer is backed by virtual memory allocations, so at least one must be alive
  // once the buffer exists.
  EXPECT_GT(Fake::liveHandles("cuda-vmm-allocation"), 0);
  EXPECT_TRUE(context->isDevicePointer((*buffer)->ptr()));
  EXPECT_FALSE(context->isDevicePointer(0));

  Result<RCRef<DeviceBuffer>> host = context->createHostBuffer(4096);
  ASSERT_TRUE(host) << host.errorText();
  EXPECT_TRUE((*host)->isHost());
  EXPECT_FALSE(context->isDevicePointer((*host)->ptr())) << "pinned host memory is not device memory";

  // Device 1 has its own memory. The question is whether the pointer belongs to this context's
  // GPU, not whether it belongs to some GPU.
  RCRef<DeviceContext> other = makeContext(1);
  Result<RCRef<DeviceBuffer>> foreign = other->enqueueCreateBuffer(4096);
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(context->isDevicePointer((*foreign)->ptr())) << "memory of another GPU";
}

TEST(CudaContext, StreamPriorityRange) {
  RCRef<CUDADeviceContext> context = makeContext();
  // Both start at 7, which is neither expected answer, so a call that left its outputs untouched
  // would be noticed. In CUDA a lower number is a higher priority, hence the negative greatest
  // value.
  int least = 7, greatest = 7;
  ASSERT_TRUE(context->streamPriorityRange(&least, &greatest));
  EXPECT_EQ(least, 0);
  EXPECT_EQ(greatest, -5);
}

TEST(CudaContext, HostFunctionsRunOnADriverThreadWhereTheDriverRefusesCalls) {
  RCRef<CUDADeviceContext> context = makeContext();
  // Filled in on the driver's thread and read here after synchronize. It lives on this stack
  // frame, so the host function must have run before the test returns.
  struct Seen {
    const CudaDriverApi *api;
    std::thread::id thread;
    CUresult call = CUDA_SUCCESS;
  } seen{&context->driverApi(), {}};
  Result<RCRef<DeviceStream>> stream = context->defaultStream();
  // The lambda captures nothing, because the driver takes a plain function pointer; everything it
  // needs travels through the data pointer.
  ASSERT_TRUE((*stream)->enqueueHostFunc(
      [](void *data) {
        auto *seen = static_cast<Seen *>(data);
        seen->thread = std::this_thread::get_id();
        CUcontext current = nullptr;
        seen->call = seen->api->cuCtxGetCurrent(&current);
      },
      &seen));
  // Waits for the host function. Reading the results before this would race with the driver's
  // thread.
  ASSERT_TRUE(context->synchronize());
  // A default thread id would mean that the function never ran.
  EXPECT_NE(seen.thread, std::thread::id());
  EXPECT_NE(seen.thread, std::this_thread::get_id());
  // CUDA forbids driver calls from host functions. The field starts as CUDA_SUCCESS, so this also
  // fails if the call was never made.
  EXPECT_NE(seen.call, CUDA_SUCCESS) << "a driver call from a host function";
}

TEST(CudaContext, TimersAndEvents) {
  RCRef<CUDADeviceContext> context = makeContext();
  // The driver reports elapsed time in milliseconds and stopTimer returns nanoseconds: 1.5 ms
  // becomes 1,500,000.
  Fake::setElapsedTimeOverride(1.5f);
  Result<RCRef<DeviceTimer>> timer = context->startTimer();
  ASSERT_TRUE(timer) << timer.errorText();
  Result<int64_t> elapsed = context->stopTimer(**timer);
  ASSERT_TRUE(elapsed) << elapsed.errorText();
  EXPECT_EQ(*elapsed, 1500000);
  EXPECT_EQ(*context->stopTimer(**timer), 1500000) << "a timer stops again from the same start";
  Fake::setElapsedTimeOverride(-1.0f);

  // Reusable events go back to the cache, timed ones are destroyed.
  int64_t live = Fake::liveHandles("cuda-event");
  Result<RCRef<DeviceEvent>> untimed = context->eventCreate(false), timed = context->eventCreate(true);
  ASSERT_TRUE(untimed && timed);
  ASSERT_TRUE(context->enqueueEvent(**untimed));
  ASSERT_TRUE(context->enqueueEvent(**timed));
  Result<float> noTiming = (*untimed)->elapsedTime(**timed);
  EXPECT_FALSE(noTiming) << "an event without timing has no elapsed time";
  untimed->reset();
  timed->reset();
  // Two events were created since the baseline and the timed one was destroyed on release: live +
  // 2 - 1.
  EXPECT_EQ(Fake::liveHandles("cuda-event"), live + 1) << "the untimed one is cached";
  Fake::clearCallLog();
  Result<RCRef<DeviceEvent>> recorded = context->enqueueEvent();
  ASSERT_TRUE(recorded);
  EXPECT_EQ(Fake::callCount("cuEventCreate"), 0u) << "enqueueEvent takes the cached event";
  // The recorded event completes with the stream, so the wait makes the readiness check below
  // certain.
  ASSERT_TRUE(context->synchronize());
  EXPECT_TRUE(*(*recorded)->isReady());
}

TEST(CudaContext, EventsRecordedWhileCapturingAreReadyAtOnceAndNeverCached) {
  RCRef<CUDADeviceContext> context = makeContext();
  {
    // The returned event is dropped at the end of the statement and goes back to the cache.
    // Without it, the fresh event expected below would prove nothing, as there would be no cached
    // one to take.
    ASSERT_TRUE(context->enqueueEvent());
  } // one event in the cache
  int64_t live = Fake::liveHandles("cuda-event");
  // The capture is started through the raw driver table and not through the context, so
  // isCapturing has to find out from the stream itself.
  ASSERT_EQ(context->driverApi().cuStreamBeginCapture_v2(context->nativeStream(), static_cast<CUstreamCaptureMode>(2)),
            CUDA_SUCCESS);
  EXPECT_TRUE(context->isCapturing());
  Fake::clearCallLog();
  Result<RCRef<DeviceEvent>> event = context->enqueueEvent();
  ASSERT_TRUE(event) << event.errorText();
  EXPECT_EQ(Fake::callCount("cuEventCreate"), 1u) << "a capture takes a fresh event";
  EXPECT_TRUE(*(*event)->isReady());
  // The event was marked ready when it was recorded; the driver is not asked.
  EXPECT_EQ(Fake::callCount("cuEventQuery"), 0u);
  event->reset();
  // One event was created and one destroyed, so the count is back at the baseline. Had it been
  // cached, the count would be live + 1.
  EXPECT_EQ(Fake::liveHandles("cuda-event"), live) << "the capture's event is destroyed, not cached";
  CUgraph graph = nullptr;
  // Ending the capture hands over a graph that now belongs to the test, so it is destroyed
  // explicitly.
  ASSERT_EQ(context->driverApi().cuStreamEndCapture(context->nativeStream(), &graph), CUDA_SUCCESS);
  EXPECT_EQ(context->driverApi().cuGraphDestroy(graph), CUDA_SUCCESS);
  EXPECT_FALSE(context->isCapturing());
}

TEST(CudaContext, HostMemoryRegistration) {
  RCRef<CUDADeviceContext> context = makeContext();
  std::vector<uint8_t> memory(4096);
  ASSERT_TRUE(context->registerHostMemory(memory.data(), memory.size()));
  EXPECT_EQ(Fake::liveHandles("cuda-host-registration"), 1);
  // A second registration of the same range is refused and leaves the first in place, so a single
  // unregister below brings the count to zero and another one fails.
  Result<void> twice = context->registerHostMemory(memory.data(), memory.size());
  EXPECT_FALSE(twice);
  ASSERT_TRUE(context->unregisterHostMemory(memory.data()));
  EXPECT_FALSE(context->unregisterHostMemory(memory.data()));
  EXPECT_EQ(Fake::liveHandles("cuda-host-registration"), 0);
}

TEST(CudaContext, DeviceMemoryIsFreedOnlyAfterTheEarlierStreamWork) {
  RCRef<CUDADeviceContext> context = makeContext();
  uint64_t address = 0;
  ASSERT_TRUE(context->memAlloc(&address, 4096, AllocationKind::Device));
  // Taken after the allocation, so it includes the block that is about to be freed.
  int64_t live = Fake::liveHandles("cuda-device-memory");
  {
    // Work enqueued from here on stays pending until the end of this scope releases the stream.
    HeldStream held(*context);
    Fake::clearCallLog();
    // Succeeds at once although nothing is freed yet: the release is queued behind the stream's
    // earlier work.
    ASSERT_TRUE(context->memFree(address, AllocationKind::Device));
    // Gives the deferred free a chance to run. It must not, because the stream has not got that
    // far.
    ASSERT_TRUE(context->pollEventHandlers());
    EXPECT_EQ(Fake::liveHandles("cuda-device-memory"), live) << "freed while the stream was held";
    EXPECT_EQ(Fake::callCount("cuMemFree_v2"), 0u);
  }
  ASSERT_TRUE(context->synchronize());
  EXPECT_EQ(Fake::liveHandles("cuda-device-memory"), live - 1);
  std::vector<std::string> log = Fake::callLog();
  // The log was cleared before memFree, so it holds the whole release. The free has to follow the
  // wait, since the handler runs once the stream's work is known to be done.
  EXPECT_TRUE(calledAfter(log, "cuMemFree_v2", "cuStreamSynchronize"));

  // While the stream captures a graph the memory goes at once.
  ASSERT_TRUE(context->memAlloc(&address, 4096, AllocationKind::Device));
  ASSERT_EQ(context->driverApi().cuStreamBeginCapture_v2(context->nativeStream(), static_cast<CUstreamCaptureMode>(2)),
            CUDA_SUCCESS);
  ASSERT_TRUE(context->memFree(address, AllocationKind::Device));
  // The second allocation brought the count back to live, and the immediate free takes it to live
  // - 1 with no synchronize in between.
  EXPECT_EQ(Fake::liveHandles("cuda-device-memory"), live - 1);
  CUgraph graph = nullptr;
  ASSERT_EQ(context->driverApi().cuStreamEndCapture(context->nativeStream(), &graph), CUDA_SUCCESS);
  EXPECT_EQ(context->driverApi().cuGraphDestroy(graph), CUDA_SUCCESS);
}

TEST(CudaContext, AFailedDeferredFreeIsTheNextOperationsErrorOnce) {
  RCRef<CUDADeviceContext> context = makeContext();
  uint64_t address = 0;
  ASSERT_TRUE(context->memAlloc(&address, 4096, AllocationKind::Device));
  ASSERT_TRUE(context->memFree(address, AllocationKind::Device));
  // Armed after memFree has returned, because the driver's free is only called from the handler
  // that synchronize runs. This is why memFree itself succeeded.
  Fake::failNext("cuMemFree_v2", 1);
  ASSERT_TRUE(context->synchronize()); // runs the handler, which fails
  Fake::clearCallLog();
  // Any operation that checks for a pending error would do. This one needs no setup and has an
  // entry point of its own to count.
  Result<void> next = context->streamPriorityRange(nullptr, nullptr);
  ASSERT_FALSE(next);
  EXPECT_TRUE(contains(next.errorText(), "CUDA call failed: CUDA_ERROR_INVALID_VALUE")) << next.errorText();
  // The pending error is returned before the operation reaches the driver, so the caller's request
  // was not carried out.
  EXPECT_EQ(Fake::callCount("cuCtxGetStreamPriorityRange"), 0u) << "a sticky error stops the operation";
  EXPECT_TRUE(context->streamPriorityRange(nullptr, nullptr)) << "reported once";
  // The memory is still the driver's: free it for real.
  ASSERT_TRUE(context->memFree(address, AllocationKind::Device));
  // The free is deferred again, so the wait is needed for it to happen within this test.
  ASSERT_TRUE(context->synchronize());
}

TEST(CudaContext, PinnedHostAllocations) {
  RCRef<CUDADeviceContext> context = makeContext();
  uint64_t host = 0;
  ASSERT_TRUE(context->memAlloc(&host, 64, AllocationKind::PinnedHost));
  // The kind must be the one given to memAlloc, since the driver releases pinned host memory and
  // device memory through different entry points.
  EXPECT_TRUE(context->memFree(host, AllocationKind::PinnedHost));
}

TEST(CudaContext, InjectedFailuresLeaveNoHandleBehind) {
  RCRef<CUDADeviceContext> context = makeContext();
  ASSERT_TRUE(context->synchronize());
  // Warm the event cache so the baseline holds a cached event.
  {
    ASSERT_TRUE(context->enqueueEvent());
  }
  // Includes the cached event. An operation that takes it and then fails must put it back, and one
  // that creates events must destroy them, for the count to hold.
  int64_t events = Fake::liveHandles("cuda-event");
  // One injected failure: the nth call of the entry point fails, counted from 1, and the closure
  // returns true if the operation reported an error.
  struct Case {
    const char *entry;
    unsigned nth;
    std::function<bool()> fails;
  };
  const Case cases[] = {
      {"cuEventRecord", 1, [&] { return !context->enqueueEvent().ok(); }},
      {"cuEventRecord", 1,
       [&] {
         // The stream's own enqueueEvent is tried as well as the context's, so both are checked
         // for leaks.
         Result<RCRef<DeviceStream>> stream = context->defaultStream();
         return !(*stream)->enqueueEvent().ok();
       }},
      {"cuEventCreate", 2, [&] { return !context->startTimer().ok(); }},
      {"cuEventRecord", 1, [&] { return !context->startTimer().ok(); }},
      {"cuEventCreate", 1, [&] { return !context->eventCreate(true).ok(); }},
  };
  // Failing the second cuEventCreate matters for the timer: its first event already exists by then
  // and must be given up when the second cannot be made.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.entry);
    Fake::failNth(c.entry, c.nth, 999);
    EXPECT_TRUE(c.fails());
    // Cleared before the next case, so that a failure which was not reached cannot hit a later
    // operation.
    Fake::clearFailures();
    EXPECT_EQ(Fake::liveHandles("cuda-event"), events);
  }
  Fake::clearCallLog();
  // A live count alone cannot tell a cached event from a leaked one. Taking an event without a
  // create call shows that it really is in the cache.
  ASSERT_TRUE(context->enqueueEvent());
  EXPECT_EQ(Fake::callCount("cuEventCreate"), 0u) << "the event of the failed record went back to the cache";

  int64_t hostMemory = Fake::liveHandles("cuda-host-memory");
  // The flag's host memory is allocated before its device address is looked up, so failing the
  // lookup tests that the memory is given back.
  Fake::failNext("cuMemHostGetDevicePointer_v2", 1);
  Result<RCRef<CompletionFlag>> flag = context->allocateCompletionFlag();
  ASSERT_FALSE(flag);
  EXPECT_STREQ(flag.errorText(), "cuMemHostGetDevicePointer_v2 failed for CompletionFlag: CUDA_ERROR_INVALID_VALUE");
  EXPECT_EQ(Fake::liveHandles("cuda-host-memory"), hostMemory);
}

TEST(CudaContext, ThreadsWithoutTheContextCurrentAreBound) {
  RCRef<CUDADeviceContext> context = makeContext();
  // Obtained on the main thread, so that the second thread below makes its first call on an
  // existing stream.
  Result<RCRef<DeviceStream>> stream = context->defaultStream();
  // A new thread has no current context, so its first driver operation has to bind one, and that
  // bind is made to fail.
  std::thread([&] {
    // A failed bind is an error of the call, not the end of the process.
    Fake::failNext("cuCtxSetCurrent", 201);
    Result<MemoryInfo> info = context->getDeviceMemoryInfo();
    Fake::clearFailures();
    EXPECT_FALSE(info);
    EXPECT_TRUE(contains(info.errorText(), "CUDA_ERROR_INVALID_CONTEXT")) << info.errorText();
    // The same thread tries again: a failed bind must not be remembered as a successful one.
    Result<MemoryInfo> again = context->getDeviceMemoryInfo();
    EXPECT_TRUE(again) << again.errorText();
  }).join();
  // A second new thread is needed, because the first has been bound by now.
  std::thread([&] {
    // A stream's own event needs the stream's context current.
    Result<RCRef<DeviceEvent>> event = (*stream)->enqueueEvent();
    EXPECT_TRUE(event) << event.errorText();
  }).join();
}

TEST(CudaContext, ABindingOfADestroyedContextDoesNotCarryOverToOneAtTheSameAddress) {
  RCRef<CUDADeviceContext> context = makeContext();
  // Kept to compare addresses. It is only dereferenced by the other thread's bind, before the
  // context is destroyed.
  DeviceContext *first = context.get();
  std::vector<RCRef<CUDADeviceContext>> later;
  // Hands the turn between the threads: 1 means that the other thread has bound the first context,
  // 2 that the later contexts are ready. The vector of contexts is written only before 2 and read
  // by the other thread only after it, so it needs no lock.
  std::atomic<int> step{0};
  std::vector<bool> bound;
  std::thread other([&] {
    EXPECT_TRUE(first->bindToCurrentThread());
    step = 1;
    while (step.load() != 2)
      std::this_thread::yield();
    // Only live contexts are asked; one of them may sit where the first was.
    for (const RCRef<CUDADeviceContext> &each : later)
      bound.push_back(each->isBoundToCurrentThread());
  });
  // Destroying the context before the other thread has bound it would leave that thread using a
  // dead pointer.
  while (step.load() != 1)
    std::this_thread::yield();
  context.reset();
  bool reused = false;
  // The contexts made so far are kept alive, so each attempt gets a different address. The loop
  // stops once one lands where the first context was.
  for (int i = 0; i < 8 && !reused; ++i) {
    later.push_back(makeContext());
    reused = later.back().get() == first;
  }
  step = 2;
  other.join();
  // The other thread bound only the destroyed context, so none of the later ones may appear bound,
  // not even one at the same address.
  EXPECT_EQ(std::count(bound.begin(), bound.end(), true), 0);
  // Without a reused address the check above passed without meeting the case it is for, so the
  // test reports a skip and not a pass.
  if (!reused)
    GTEST_SKIP() << "no later context took the address (an allocator that quarantines freed memory)";
}

TEST(CudaContext, TheLastContextReleaseSynchronisesAndDestroysEveryPoolStreamOnce) {
  int64_t streams = Fake::liveHandles("cuda-stream");
  {
    RCRef<CUDADeviceContext> context = makeContext();
    // The returned references are dropped at once, but the pool keeps the streams. With the
    // default stream that makes three, so index 2 below is the last of them.
    ASSERT_TRUE(context->createStream(0));
    ASSERT_TRUE(context->createStream(0));
    Result<RCRef<DeviceContext>> second = context->getStream(2);
    ASSERT_TRUE(second);
    Result<RCRef<DeviceBuffer>> buffer = (*second)->enqueueCreateBuffer(256);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(Fake::liveHandles("cuda-stream"), streams + 3);
    Fake::clearCallLog();
    // Drops the first context while the one from getStream is still alive; the pool must outlive
    // it.
    context.reset();
    EXPECT_EQ(Fake::callCount("cuStreamDestroy"), 0u) << "the second context still holds the pool";
  }
  // At the end of the scope the buffer went first and the second context after it, and that last
  // release emptied the pool. The log covers everything since just before the first context was
  // dropped.
  std::vector<std::string> log = Fake::callLog();
  EXPECT_EQ(Fake::callCount("cuStreamDestroy"), 3u);
  EXPECT_EQ(Fake::liveHandles("cuda-stream"), streams);
  // Holds the synchronize calls as well as the destroys, in log order.
  std::vector<std::string> destroys;
  for (const std::string &call : log)
    if (call == "cuStreamSynchronize" || call == "cuStreamDestroy")
      destroys.push_back(call);
  ASSERT_GE(destroys.size(), 6u);
  // Looks at the last six entries, a wait and a destroy for each of three streams. Earlier waits
  // are allowed: with seven entries the loop starts at index 1.
  for (size_t i = destroys.size() - 6; i < destroys.size(); i += 2) {
    EXPECT_EQ(destroys[i], "cuStreamSynchronize");
    EXPECT_EQ(destroys[i + 1], "cuStreamDestroy");
  }
  EXPECT_EQ(Fake::liveHandles("cuda-host-registration"), 0);
}

// VORLANT_DEVICE_CONTEXT_MEMORY_MANAGER_SIZE=0 is set by the test's entry:
// buffers are driver allocations of their own.
TEST(CudaDirectBuffers, ABuffersMemoryIsFreedOnlyAfterTheEarlierStreamWork) {
  RCRef<CUDADeviceContext> context = makeContext();
  // The handle counts below only mean something without a caching manager, since a cache could
  // keep the memory after the buffer is gone.
  ASSERT_FALSE(getDeviceMemoryManager(context->device()).isCaching());
  int64_t live = Fake::liveHandles("cuda-device-memory");
  Result<RCRef<DeviceBuffer>> buffer = context->enqueueCreateBuffer(4096);
  ASSERT_TRUE(buffer) << buffer.errorText();
  EXPECT_EQ(Fake::liveHandles("cuda-device-memory"), live + 1);
  std::vector<uint8_t> bytes(4096, 1); // read by the stream until it is released
  {
    HeldStream held(*context);
    // Queues a copy into the buffer behind the held stream, so its memory is still needed when the
    // last reference is dropped.
    ASSERT_TRUE(context->enqueueCopyToDevice((*buffer)->ptr(), bytes.data(), bytes.size()));
    Fake::clearCallLog();
    // Drops the last reference while the copy is pending. The driver's free must wait for the
    // copy.
    buffer->reset();
    ASSERT_TRUE(context->pollEventHandlers());
    EXPECT_EQ(Fake::callCount("cuMemFree_v2"), 0u) << "freed under the held copy";
    EXPECT_EQ(Fake::liveHandles("cuda-device-memory"), live + 1);
  }
  ASSERT_TRUE(context->synchronize());
  // Exactly one call: the deferred free ran, and ran only once.
  EXPECT_EQ(Fake::callCount("cuMemFree_v2"), 1u);
  EXPECT_EQ(Fake::liveHandles("cuda-device-memory"), live);
}

// VORLANT_DEVICE_CONTEXT_SYNC_MODE=1 is set by the test's entry.
TEST(CudaSyncMode, EnqueuedWorkIsWaitedForExceptOnACapturingStream) {
  RCRef<CUDADeviceContext> context = makeContext();
  ASSERT_TRUE(context->isSyncMode());
  Result<RCRef<DeviceBuffer>> buffer = context->enqueueCreateBuffer(64);
  ASSERT_TRUE(buffer);
  std::vector<uint8_t> bytes(64, 3);
  Fake::clearCallLog();
  ASSERT_TRUE(context->enqueueCopyToDevice((*buffer)->ptr(), bytes.data(), 64));
  std::vector<std::string> log = Fake::callLog();
  // The wait must follow the copy; one made before it would not satisfy calledAfter.
  EXPECT_TRUE(calledAfter(log, "cuStreamSynchronize", "cuMemcpyHtoDAsync_v2")) << "the copy was not waited for";

  // CUDA does not allow a capturing stream to be synchronised, so sync mode has to leave its wait
  // out here or the operation would fail.
  ASSERT_EQ(context->driverApi().cuStreamBeginCapture_v2(context->nativeStream(), static_cast<CUstreamCaptureMode>(2)),
            CUDA_SUCCESS);
  Fake::clearCallLog();
  EXPECT_TRUE(context->enqueueSetMemory((*buffer)->ptr(), 64, 0, 4));
  EXPECT_EQ(Fake::callCount("cuStreamSynchronize"), 0u) << "a capturing stream was synchronised";
  CUgraph graph = nullptr;
  ASSERT_EQ(context->driverApi().cuStreamEndCapture(context->nativeStream(), &graph), CUDA_SUCCESS);
  EXPECT_EQ(context->driverApi().cuGraphDestroy(graph), CUDA_SUCCESS);
}

} // namespace
