//===- test/driver/cpu/CpuContextTest.cpp - Work on a CPU device context -----------===//
//
// Copies, fills, host functions and parallel tasks run in the order they were
// queued; events, streams and waits between contexts follow the chain. Work
// is held back with gates the test opens, so "not yet" is observed, not
// guessed from timing.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/CPU/CpuDevice.h"
#include "TAVRIK/lib/Driver/DeviceContext/CPU/CpuDeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceEvent.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceStream.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceTimer.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManager.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerFreeList.h"
#include "test/support/FakeDriver.h"

#include "llvm/ADT/SmallString.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/raw_ostream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace Q;
using namespace Q::Driver;
using namespace std::chrono_literals;

namespace {

// Adds the hint that many driver errors end with. Texts compared without this helper come back
// bare: the fill size errors, and the messages a test hands to setAsyncError() itself.
std::string driverText(const std::string &message) { return message + DeviceSyncModeHint; }

/// Work queued behind a gate waits until the test opens it.
class Gate {
public:
  // Notifies while still holding the lock, so a released waiter cannot return, and let the gate go
  // out of scope, before notify_all() is done. There is no way to close a gate again: functions
  // queued on an open one pass straight through.
  void open() {
    std::lock_guard<std::mutex> lock(mutex);
    isOpen = true;
    changed.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    // The flag is tested under the lock, so a gate opened before the wait began lets the waiter
    // through, and a spurious wakeup does not.
    changed.wait(lock, [&] { return isOpen; });
  }
  /// A host function that waits for \p gate.
  static void hold(void *gate) { static_cast<Gate *>(gate)->wait(); }

private:
  std::mutex mutex;
  std::condition_variable changed;
  bool isOpen = false;
};

// Fits both as a host function and as a done callback; the user data must point to a
// std::atomic<int>.
void countUp(void *counter) { static_cast<std::atomic<int> *>(counter)->fetch_add(1); }

/// Polls \p condition for up to ten seconds.
template <typename F> bool eventually(F condition) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(1ms))
    if (condition())
      return true;
  // One more check after the deadline, because the condition may have turned true during the last
  // sleep.
  return condition();
}

// Gives each test a context of its own. hold() blocks that context's queue until the gate opens,
// and sync() drains it. Locals of a test die before the fixture's context, so a test must drain
// the queue before its gates, counters and buffers leave scope.
class CpuContext : public testing::Test {
protected:
  void SetUp() override { context = makeContext(); }

  // Static and separate from SetUp() so that a test can make a second context on the same device.
  static RCRef<DeviceContext> makeContext() {
    Result<RCRef<CpuDevice>> device = CpuDevice::get(0);
    EXPECT_TRUE(device.ok());
    Result<RCRef<DeviceContext>> created = (*device)->createContext();
    EXPECT_TRUE(created.ok()) << created.errorText();
    return created.takeValue();
  }
  // The cast ends the process when the context is not a CPU context; the death test at the end of
  // the file checks that.
  CpuDeviceContext &cpu() { return CpuDeviceContext::cast(*context); }
  // A failed ASSERT returns from the helper only, so the calling test is marked as failed but goes
  // on.
  void sync() { ASSERT_TRUE(context->synchronize().ok()); }
  void hold(Gate &gate) { ASSERT_TRUE(context->enqueueHostFunction(&Gate::hold, nullptr, &gate).ok()); }
  // False means pending. A failed query gives false too, but it also fails the test.
  bool isReady(DeviceEvent &event) {
    Result<bool> ready = event.isReady();
    EXPECT_TRUE(ready.ok());
    return ready.ok() && *ready;
  }

  RCRef<DeviceContext> context;
};

uint64_t addressOf(const void *p) { return reinterpret_cast<uint64_t>(p); }

TEST_F(CpuContext, FillsWriteTheLowBytesOfTheValueAtAnyAlignment) {
  // The value is cut to its low bytes: 0xFFFFFFFF00000001 with size 4 repeats 01 00 00 00, and the
  // upper half never appears. Offsets 1, 3 and 5 start the fill at addresses not aligned for the
  // element, which a plain typed store may not handle.
  struct Case {
    uint32_t valueSize;
    uint64_t value;
    uint64_t byteCount;
    size_t offset; // from an aligned start
  } cases[] = {
      {1, 0x1234567890ABCDEF, 7, 0},
      {2, 0x1234567890ABCDEF, 6, 0},
      {4, 0x1234567890ABCDEF, 20, 0},
      {8, 0x1234567890ABCDEF, 64, 0},
      {4, 0xFFFFFFFF00000001, 12, 1},
      {8, 0x0102030405060708, 24, 3},
      {2, 0xBEEF, 2, 5},
      {8, 0xA5, 8 * 1000, 0},
  };
  for (const Case &c : cases) {
    // The extra 32 bytes leave room for the largest offset and for guard bytes behind the longest
    // fill of 8000 bytes.
    alignas(16) unsigned char memory[8 * 1000 + 32];
    // 0xEE marks untouched memory, so a write before the start or past the end shows as a changed
    // guard byte.
    std::memset(memory, 0xEE, sizeof memory);
    unsigned char *start = memory + c.offset;
    ASSERT_TRUE(context->enqueueSetMemory(addressOf(start), c.byteCount, c.value, c.valueSize).ok());
    sync();
    // For 0x1234567890ABCDEF with size 2, the bytes alternate between EF and CD.
    for (uint64_t i = 0; i < c.byteCount; ++i) {
      // Little-endian: byte k of every element is byte k of the value.
      unsigned char expected = uint8_t(c.value >> (8 * (i % c.valueSize)));
      ASSERT_EQ(start[i], expected) << "size " << c.valueSize << " byte " << i;
    }
    EXPECT_EQ(start[c.byteCount], 0xEE) << "size " << c.valueSize << ": written past the end";
    if (c.offset > 0)
      EXPECT_EQ(start[-1], 0xEE);
  }
}

TEST_F(CpuContext, FillsRefuseSizesThatAreNotWholeElements) {
  unsigned char memory[32] = {};
  // Two rules apply: the value size must be 1, 2, 4 or 8, and the byte count must be a multiple of
  // it. 12 bytes of 8-byte values leave 4 over and are refused; 16 bytes of a 16-byte value divide
  // evenly, but the size itself is not supported.
  struct Case {
    uint32_t valueSize;
    uint64_t byteCount;
    const char *error; // null: accepted
  } cases[] = {
      {4, 6, "byteSize of buffer is misaligned"},
      {8, 12, "byteSize of buffer is misaligned"},
      {16, 16, "unsupported val size"},
      {0, 8, "unsupported val size"}, // no division by zero
      {3, 6, "unsupported val size"},
      {5, 10, "unsupported val size"},
      {7, 7, "unsupported val size"},
      {2, 6, nullptr},
      {1, 3, nullptr},
  };
  for (const Case &c : cases) {
    Result<void> filled = context->enqueueSetMemory(addressOf(memory), c.byteCount, 0x0101, c.valueSize);
    if (c.error)
      EXPECT_STREQ(filled.errorText(), c.error) << "size " << c.valueSize << ", " << c.byteCount << " bytes";
    else
      EXPECT_TRUE(filled.ok()) << filled.errorText();
  }
  sync();
  // The accepted fill of 6 bytes covers bytes 0 to 5. Both bytes of 0x0101 are 01, so byte 5 is
  // set and byte 6 keeps its zero.
  EXPECT_EQ(memory[5], 0x01);
  EXPECT_EQ(memory[6], 0x00);
}

TEST_F(CpuContext, AnEmptyFillQueuesNothing) {
  Gate gate;
  hold(gate);
  // With a byte count of 0 no task is queued, so the queue still ends at the
  // held function: an event recorded before and one after are one point.
  Result<RCRef<DeviceEvent>> before = context->enqueueEvent();
  // The address is 0 as well: an empty fill must not touch the memory it names.
  ASSERT_TRUE(context->enqueueSetMemory(0, 0, 7, 4).ok());
  Result<RCRef<DeviceEvent>> after = context->enqueueEvent();
  ASSERT_TRUE(context->enqueueHostFunction(&Gate::hold, nullptr, &gate).ok());
  Result<RCRef<DeviceEvent>> later = context->enqueueEvent();
  gate.open();
  ASSERT_TRUE((*before)->synchronize().ok());
  // Checked without waiting for it: had the fill queued a task between the two events, this one
  // could still be pending here.
  EXPECT_TRUE(isReady(**after));
  sync();
  EXPECT_TRUE(isReady(**later));
}

TEST_F(CpuContext, CopiesAndFillsRunInTheOrderQueued) {
  uint64_t deviceMemory = 0;
  ASSERT_TRUE(context->memAlloc(&deviceMemory, 64, AllocationKind::Device).ok());
  std::vector<uint8_t> source(64), result(64, 0);
  for (size_t i = 0; i < source.size(); ++i)
    source[i] = uint8_t(i * 7 + 1);
  Gate gate;
  hold(gate);
  ASSERT_TRUE(context->enqueueCopyToDevice(deviceMemory, source.data(), 64).ok());
  // Overwrites bytes 16 to 31 of the copy queued before it. Run in the other order, the copy would
  // wipe out the fill, so the final contents show which came first.
  ASSERT_TRUE(context->enqueueSetMemory(deviceMemory + 16, 16, 0xAB, 1).ok());
  ASSERT_TRUE(context->enqueueCopyFromDevice(result.data(), deviceMemory, 64).ok());
  ASSERT_TRUE(context->enqueueCopyToDevice(0, nullptr, 0).ok()) << "an empty copy touches nothing";
  ASSERT_TRUE(context->enqueueCopyFromDevice(nullptr, 0, 0).ok());
  // Gives a copy that wrongly ran ahead of the gate time to show itself; the result must still be
  // all zeros.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(result, std::vector<uint8_t>(64, 0)) << "ran before the held function";
  gate.open();
  sync();
  std::vector<uint8_t> expected = source;
  std::fill(expected.begin() + 16, expected.begin() + 32, 0xAB);
  EXPECT_EQ(result, expected);
  ASSERT_TRUE(context->memFree(deviceMemory, AllocationKind::Device).ok());
  // Device memory is freed behind the queued work, so the release itself needs this second drain.
  sync();
}

TEST_F(CpuContext, AHeldHostFunctionKeepsAnEventPendingUntilReleased) {
  Gate gate;
  std::atomic<int> done{0};
  ASSERT_TRUE(context->enqueueHostFunction(&Gate::hold, &countUp, &gate).ok());
  // The done callback gets the same user data: the gate, not a counter.
  ASSERT_TRUE(context->enqueueHostFunction(&countUp, nullptr, &done).ok());
  // Recorded behind both functions, so it stays pending as long as the first one is held.
  Result<RCRef<DeviceEvent>> event = context->enqueueEvent();
  ASSERT_TRUE(event.ok());
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(isReady(**event));
  EXPECT_EQ(done.load(), 0);
  gate.open();
  sync();
  // A finished event stays ready, and synchronizing it again simply succeeds.
  EXPECT_TRUE(isReady(**event));
  EXPECT_TRUE((*event)->synchronize().ok());
  EXPECT_EQ(done.load(), 1);
}

// Adds 2 where countUp() adds 1, so the sum tells the two callbacks apart.
void countTwice(void *counter) { static_cast<std::atomic<int> *>(counter)->fetch_add(2); }

TEST_F(CpuContext, HostFunctionRunsThenItsDoneCallback) {
  std::atomic<int> counter{0};
  ASSERT_TRUE(context->enqueueHostFunction(&countUp, &countTwice, &counter).ok());
  sync();
  // 1 from the function and 2 from its done callback, both given the same counter.
  EXPECT_EQ(counter.load(), 3);
  // A null function is refused by the call itself, so no task is queued that would fail later.
  EXPECT_STREQ(context->enqueueHostFunction(nullptr, nullptr, nullptr).errorText(),
               driverText("the host function is null").c_str());
}

// One item's record: the task function notes the worker it ran on, and the done callback sets the
// flag and adds to the shared counter. The worker starts at -2, which i mod N can't give, so an
// item that never ran fails the check.
struct ParallelItem {
  int worker = -2;
  bool done = false;
  Corvel::CPUExecutor *executor = nullptr;
  std::atomic<int> *finished = nullptr;
};

TEST_F(CpuContext, ParallelItemsGoToWorkerIModNAndLaterWorkWaitsForAll) {
  int workers = cpu().cpuDevice().executor->numWorkers();
  Result<int32_t> attribute = context->getAttribute(DeviceAttribute::CPU_NUM_WORKER_THREADS);
  ASSERT_TRUE(attribute.ok());
  EXPECT_EQ(*attribute, workers);

  std::atomic<int> finished{0};
  // Goes round the workers twice and gives the first one a third item. With 4 workers there are 9
  // items, and items 0, 4 and 8 belong to worker 0.
  std::vector<ParallelItem> items(size_t(2 * workers + 1));
  std::vector<void *> pointers;
  for (ParallelItem &item : items) {
    item.executor = cpu().cpuDevice().executor;
    item.finished = &finished;
    pointers.push_back(&item);
  }
  Gate gate;
  hold(gate);
  // The short sleep keeps items unfinished for a while, so a following function that did not wait
  // for all of them would read a lower count. The lambda captures nothing because the task is a
  // plain function pointer; its state arrives through the item.
  auto function = [](void *p) {
    auto *item = static_cast<ParallelItem *>(p);
    std::this_thread::sleep_for(1ms);
    item->worker = item->executor->currentWorkerIndex();
  };
  auto done = [](void *p) {
    auto *item = static_cast<ParallelItem *>(p);
    item->done = true;
    item->finished->fetch_add(1);
  };
  ASSERT_TRUE(context->enqueueParallelTasks(function, done, pointers.data(), pointers.size()).ok());
  std::atomic<int> seenByNext{-1};
  struct Next {
    std::atomic<int> *finished, *seen;
  } next{&finished, &seenByNext};
  // Queued behind the items, it copies the finished count at the moment it runs. A full count
  // means that the done callbacks, not just the task functions, were over by then.
  ASSERT_TRUE(context
                  ->enqueueHostFunction(
                      [](void *p) {
                        auto *n = static_cast<Next *>(p);
                        n->seen->store(n->finished->load());
                      },
                      nullptr, &next)
                  .ok());
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finished.load(), 0) << "items ran before the work queued ahead of them";
  gate.open();
  sync();
  EXPECT_EQ(seenByNext.load(), int(items.size()));
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].worker, int(i % size_t(workers))) << "item " << i;
    EXPECT_TRUE(items[i].done) << "item " << i;
  }
}

TEST_F(CpuContext, ParallelTasksEdgeCases) {
  // With no items the null list doesn't matter; with three items, as in the next call, it is an
  // error.
  EXPECT_TRUE(context->enqueueParallelTasks(&countUp, nullptr, nullptr, 0).ok());
  EXPECT_STREQ(context->enqueueParallelTasks(&countUp, nullptr, nullptr, 3).errorText(),
               driverText("the item list is null").c_str());
  // Its value is never used. The list only has to be non-null so that the check of the task
  // function is the one that fails.
  void *item = nullptr;
  EXPECT_STREQ(context->enqueueParallelTasks(nullptr, nullptr, &item, 1).errorText(),
               driverText("the task function is null").c_str());
  EXPECT_STREQ(context->getAttribute(DeviceAttribute::MAX_THREADS_PER_BLOCK).errorText(),
               driverText("Unsupported CpuDeviceContext attribute").c_str());
}

TEST_F(CpuContext, EventsCaptureThePointOfTheChain) {
  // Created but not recorded, so it has nothing to wait for.
  Result<RCRef<DeviceEvent>> created = context->eventCreate();
  ASSERT_TRUE(created.ok());
  EXPECT_TRUE(isReady(**created)) << "an event made before any work";

  // The event sits between two held functions. Opening only the first must complete it, which
  // shows that it waits for the work ahead of it and not for the whole queue.
  Gate first, second;
  hold(first);
  Result<RCRef<DeviceEvent>> event = context->enqueueEvent();
  hold(second);
  first.open();
  ASSERT_TRUE((*event)->synchronize().ok());
  EXPECT_TRUE(isReady(**event));
  // Recorded again: it moves behind the second held function.
  ASSERT_TRUE(context->enqueueEvent(**event).ok());
  EXPECT_FALSE(isReady(**event));
  // An event that was already ready turns pending when it is recorded behind unfinished work.
  ASSERT_TRUE(context->enqueueEvent(**created).ok());
  EXPECT_FALSE(isReady(**created));
  second.open();
  ASSERT_TRUE((*event)->synchronize().ok());
  EXPECT_TRUE(isReady(**event));
  // Waits for the second held function before its gate goes out of scope, and brings the
  // re-recorded event to completion.
  sync();
  EXPECT_TRUE(isReady(**created));
}

TEST_F(CpuContext, WaitingForAnotherContextJoinsTheChains) {
  RCRef<DeviceContext> other = makeContext();
  Gate gate;
  // The gate holds the other context, so this one's queue is free to run; only the wait can keep
  // the counter at 0.
  ASSERT_TRUE(other->enqueueHostFunction(&Gate::hold, nullptr, &gate).ok());
  std::atomic<int> ranHere{0};
  // Puts the wait into the queue and returns. A call that blocked here would never end, because
  // the gate is opened further down on this same thread.
  ASSERT_TRUE(context->enqueueWaitFor(*other).ok());
  ASSERT_TRUE(context->enqueueHostFunction(&countUp, nullptr, &ranHere).ok());
  Result<RCRef<DeviceEvent>> event = context->enqueueEvent();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ranHere.load(), 0);
  EXPECT_FALSE(isReady(**event));
  gate.open();
  sync();
  EXPECT_EQ(ranHere.load(), 1);

  // The event form: wait for a point of the other context's chain.
  Gate again;
  ASSERT_TRUE(other->enqueueHostFunction(&Gate::hold, nullptr, &again).ok());
  Result<RCRef<DeviceEvent>> otherPoint = other->enqueueEvent();
  // Waits for a recorded point, not for whatever the other context queues later.
  ASSERT_TRUE(context->enqueueWaitFor(**otherPoint).ok());
  ASSERT_TRUE(context->enqueueHostFunction(&countUp, nullptr, &ranHere).ok());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ranHere.load(), 1);
  again.open();
  sync();
  EXPECT_EQ(ranHere.load(), 2);
  // The other context outlives the gates declared after it, so its queue is drained before they
  // leave scope.
  ASSERT_TRUE(other->synchronize().ok());
}

TEST_F(CpuContext, WaitingForItselfSucceedsAtOnce) {
  Gate gate;
  hold(gate);
  // The queue is held here, so a wait on its own end could never finish; the call must succeed
  // without blocking and without adding such a wait.
  EXPECT_TRUE(context->enqueueWaitFor(*context).ok());
  gate.open();
  sync();
}

TEST_F(CpuContext, ATaskSynchronizingItsOwnContextIsRefusedNotHung) {
  // The task stores the outcome as text, and the test compares it once sync() has returned.
  struct Probe {
    DeviceContext *context;
    std::string error;
  } probe{context.get(), ""};
  ASSERT_TRUE(context
                  ->enqueueHostFunction(
                      [](void *p) {
                        auto *probe = static_cast<Probe *>(p);
                        // Waiting here would mean waiting for the very task that is running, so
                        // the call returns an error instead of blocking.
                        Result<void> synced = probe->context->synchronize();
                        probe->error = synced.ok() ? "succeeded" : synced.errorText();
                      },
                      nullptr, &probe)
                  .ok());
  sync();
  EXPECT_EQ(probe.error, driverText("a task of this context cannot wait for the context's own work"));

  // The same through an event recorded behind the task, and one recorded by
  // another context onto this one.
  RCRef<DeviceContext> other = makeContext();
  Gate gate;
  hold(gate);
  struct EventProbe {
    DeviceEvent *later, *earlier;
    std::string laterError, earlierError;
  } events{nullptr, nullptr, "", ""};
  // Recorded ahead of the probing task, so it is complete by the time the task runs, and waiting
  // for it there is allowed.
  Result<RCRef<DeviceEvent>> earlier = context->enqueueEvent();
  ASSERT_TRUE(context
                  ->enqueueHostFunction(
                      [](void *p) {
                        auto *e = static_cast<EventProbe *>(p);
                        Result<void> later = e->later->synchronize();
                        e->laterError = later.ok() ? "succeeded" : later.errorText();
                        Result<void> before = e->earlier->synchronize();
                        e->earlierError = before.ok() ? "succeeded" : before.errorText();
                      },
                      nullptr, &events)
                  .ok());
  // Created by the other context but recorded on this one, behind the task. The refusal follows
  // from where the event was recorded, not from who created it.
  Result<RCRef<DeviceEvent>> later = other->eventCreate();
  ASSERT_TRUE(context->enqueueEvent(**later).ok());
  // The task reads these pointers only after the gate opens, so both must be set before
  // gate.open().
  events.later = later->get();
  events.earlier = earlier->get();
  gate.open();
  sync();
  EXPECT_EQ(events.laterError, driverText("a task cannot wait for an event recorded behind it on its own context"));
  EXPECT_EQ(events.earlierError, "succeeded");
}

TEST_F(CpuContext, ObjectsOfAnotherApiAreRefusedNotCast) {
  // adopt() takes over the reference that new returns with, so nothing else has to release the
  // fake.
  auto fakeContext = RCRef<Testing::FakeContext>::adopt(new Testing::FakeContext());
  Testing::FakeContext &fake = *fakeContext;
  EXPECT_STREQ(context->enqueueWaitFor(fake).errorText(),
               driverText("cannot wait for a context of API \"fake\" on a CPU context").c_str());
  Result<RCRef<DeviceEvent>> fakeEvent = fake.enqueueEvent();
  ASSERT_TRUE(fakeEvent.ok());
  // A foreign event is refused in both directions, for waiting on it and for recording into it.
  EXPECT_STREQ(context->enqueueWaitFor(**fakeEvent).errorText(),
               driverText("cannot wait for an event of API \"fake\" on a CPU context").c_str());
  EXPECT_STREQ(context->enqueueEvent(**fakeEvent).errorText(),
               driverText("cannot record an event of API \"fake\" on a CPU context").c_str());
  // A context that says "cpu" but is not a CPU context is refused too.
  auto pretender = RCRef<Testing::FakeContext>::adopt(
      new Testing::FakeContext(RCRef<Device>::adopt(new Testing::FakeDevice("cpu", 0, "cpu"))));
  EXPECT_STREQ(context->enqueueWaitFor(*pretender).errorText(),
               driverText("cannot wait for a context of API \"cpu\" on a CPU context").c_str());
}

TEST_F(CpuContext, TwoContextsWaitingForEachOtherNeverLock) {
  RCRef<DeviceContext> other = makeContext();
  std::atomic<int> counter{0};
  // Each call involves both contexts, and the two threads name them in opposite order. If a wait
  // held one context's lock while taking the other's, the threads could block each other for good.
  auto loop = [&](DeviceContext &waiter, DeviceContext &awaited) {
    for (int i = 0; i < 2000; ++i) {
      ASSERT_TRUE(waiter.enqueueWaitFor(awaited).ok());
      // True for 0, 50, up to 1950, which is 40 times per thread and 80 in all.
      if (i % 50 == 0)
        ASSERT_TRUE(waiter.enqueueHostFunction(&countUp, nullptr, &counter).ok());
    }
  };
  // std::ref passes the contexts themselves, since std::thread copies its arguments otherwise.
  std::thread a(loop, std::ref(*context), std::ref(*other));
  std::thread b(loop, std::ref(*other), std::ref(*context));
  a.join();
  b.join();
  sync();
  ASSERT_TRUE(other->synchronize().ok());
  EXPECT_EQ(counter.load(), 80);
}

TEST_F(CpuContext, ReRecordingAnEventWhileOthersPollIt) {
  Result<RCRef<DeviceEvent>> event = context->enqueueEvent();
  ASSERT_TRUE(event.ok());
  RCRef<DeviceContext> other = makeContext();
  std::atomic<bool> stop{false};
  std::atomic<int> counter{0};
  // Moves one event forward 3000 times, each time behind a new function, while the threads below
  // keep reading it.
  std::thread recorder([&] {
    for (int i = 0; i < 3000; ++i) {
      ASSERT_TRUE(context->enqueueHostFunction(&countUp, nullptr, &counter).ok());
      ASSERT_TRUE(context->enqueueEvent(**event).ok());
    }
    stop = true;
  });
  std::vector<std::thread> pollers;
  // One thread for each way of reading the event: a poll, a blocking wait, and a wait queued on
  // another context.
  for (int t = 0; t < 3; ++t)
    pollers.emplace_back([&, t] {
      while (!stop.load()) {
        if (t == 0)
          ASSERT_TRUE((*event)->isReady().ok());
        else if (t == 1)
          ASSERT_TRUE((*event)->synchronize().ok());
        else
          ASSERT_TRUE(other->enqueueWaitFor(**event).ok());
      }
    });
  recorder.join();
  for (std::thread &poller : pollers)
    poller.join();
  // The last recording lies behind all 3000 functions, so this wait covers every one of them.
  ASSERT_TRUE((*event)->synchronize().ok());
  sync();
  // The other context may still hold queued waits on the event, so it is drained while the event
  // is alive.
  ASSERT_TRUE(other->synchronize().ok());
  EXPECT_EQ(counter.load(), 3000);
}

TEST_F(CpuContext, SynchronizeReturnsOnlyOnceTheCopyHasRun) {
  std::vector<uint8_t> source(1 << 20, 0x3C), target(1 << 20, 0);
  Gate gate;
  hold(gate);
  ASSERT_TRUE(context->enqueueCopyToDevice(addressOf(target.data()), source.data(), source.size()).ok());
  std::atomic<bool> returned{false};
  // Synchronizes on a second thread, because the test thread has to stay free to open the gate.
  std::thread waiter([&] {
    ASSERT_TRUE(context->synchronize().ok());
    returned = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load());
  gate.open();
  waiter.join();
  // Compared only after the waiter has returned; before that, a worker could still be writing the
  // target.
  EXPECT_EQ(target, source);
}

TEST_F(CpuContext, StreamsAreHandlesOntoTheChain) {
  Result<RCRef<DeviceStream>> first = context->defaultStream();
  Result<RCRef<DeviceStream>> second = context->defaultStream();
  Result<RCRef<DeviceStream>> external = context->createExternalStream(0xABCD);
  ASSERT_TRUE(first.ok() && second.ok() && external.ok());
  // Each call returns a new handle, but all of them lead to the same context and so to the same
  // queue.
  EXPECT_NE(first->get(), second->get());
  EXPECT_EQ(&(*first)->context(), context.get());
  EXPECT_EQ(&(*external)->context(), context.get());
  // The handle passed in, 0xABCD, is not handed back: a CPU stream reports 0.
  EXPECT_EQ((*external)->nativeHandle(), 0u);
  EXPECT_TRUE(*context == *context);

  // A stream's synchronize never reports done while queued copies are
  // pending.
  std::vector<uint8_t> source(4096, 0x77), target(4096, 0);
  Gate gate;
  hold(gate);
  ASSERT_TRUE(context->enqueueCopyToDevice(addressOf(target.data()), source.data(), source.size()).ok());
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    ASSERT_TRUE((*first)->synchronize().ok());
    returned = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load());
  gate.open();
  waiter.join();
  EXPECT_EQ(target, source);

  Result<RCRef<DeviceEvent>> event = context->enqueueEvent();
  // The event operations of a CPU stream all return the same error; events are recorded and
  // awaited through the context. takeError() drops the event from the first result so that all
  // four fit one table.
  struct Case {
    const char *name;
    Result<void> result;
  } cases[] = {
      {"enqueueEvent", (*first)->enqueueEvent().takeError()},
      {"eventRecord", (*first)->eventRecord(**event)},
      {"waitEvent", (*first)->waitEvent(**event, 0)},
      {"enqueueWaitForEvent", (*first)->enqueueWaitForEvent(**event)},
  };
  for (Case &c : cases)
    EXPECT_STREQ(c.result.errorText(), driverText("Unimplemented").c_str()) << c.name;
}

TEST_F(CpuContext, TimersMeasureHostTime) {
  Result<RCRef<DeviceTimer>> timer = context->startTimer();
  ASSERT_TRUE(timer.ok());
  // The result is in nanoseconds: the 5 ms sleep below must give at least 5,000,000. Stopping does
  // not use the timer up, so it can be read again.
  Result<int64_t> immediate = context->stopTimer(**timer);
  ASSERT_TRUE(immediate.ok());
  EXPECT_GE(*immediate, 0);
  EXPECT_LT(*immediate, 1'000'000'000);
  std::this_thread::sleep_for(5ms);
  Result<int64_t> later = context->stopTimer(**timer);
  EXPECT_GE(*later, 5'000'000);

  // Belongs to the right context but is of another type, so the refusal must come from the timer's
  // type.
  struct OtherTimer : DeviceTimer {
    explicit OtherTimer(RCRef<DeviceContext> c) : DeviceTimer(std::move(c)) {}
  };
  RCRef<DeviceTimer> other = RCRef<DeviceTimer>::adopt(new OtherTimer(context));
  EXPECT_STREQ(context->stopTimer(*other).errorText(),
               driverText("the timer was not started by a CPU context").c_str());
}

TEST_F(CpuContext, KernelsAreNotForTheCpu) {
  EXPECT_STREQ(context->loadFunction("m", "f", "", 0, "", 0).errorText(), driverText("Unimplemented").c_str());
  EXPECT_EQ(context->driverContext(), 0u);
}

/// Counts the runtime allocator's frees and can answer null.
class CountingAllocator final : public Corvel::CPUAllocator {
public:
  // Forwards to the inner allocator without owning it. A test puts the wrapper in the runtime
  // device's place for an allocator and must restore the inner one before the wrapper leaves
  // scope.
  explicit CountingAllocator(Corvel::CPUAllocator *inner) : inner(inner) {}
  void *allocate(size_t size, size_t alignment) override {
    // The exchange clears the flag as it reads it, so exactly one allocation fails and the next
    // goes through.
    return failNext.exchange(false) ? nullptr : inner->allocate(size, alignment);
  }
  void deallocate(void *address, size_t size) override {
    frees.fetch_add(1);
    inner->deallocate(address, size);
  }
  Corvel::CPUAllocator *inner;
  std::atomic<int> frees{0};
  std::atomic<bool> failNext{false};
};

TEST_F(CpuContext, DeviceMemoryIsFreedAfterTheQueuedWorkHostMemoryAtOnce) {
  Corvel::CPUDevice &runtime = cpu().cpuDevice();
  CountingAllocator counting(runtime.allocator);
  runtime.allocator = &counting;

  uint64_t device = 0, asyncDevice = 0, host = 0;
  ASSERT_TRUE(context->memAlloc(&device, 256, AllocationKind::Device).ok());
  ASSERT_TRUE(context->memAlloc(&asyncDevice, 256, AllocationKind::AsyncDevice).ok());
  ASSERT_TRUE(context->memAlloc(&host, 256, AllocationKind::PinnedHost).ok());
  Gate gate;
  hold(gate);
  // Fills queued behind the gate still need both device blocks, so a free that ran at once would
  // pull the memory away from under them.
  ASSERT_TRUE(context->enqueueSetMemory(device, 256, 1, 1).ok());
  ASSERT_TRUE(context->enqueueSetMemory(asyncDevice, 256, 2, 1).ok());
  ASSERT_TRUE(context->memFree(device, AllocationKind::Device).ok());
  ASSERT_TRUE(context->memFree(asyncDevice, AllocationKind::AsyncDevice).ok());
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(counting.frees.load(), 0) << "device memory freed under queued work";
  ASSERT_TRUE(context->memFree(host, AllocationKind::PinnedHost).ok());
  // Only the host block; both device blocks are still waiting behind the gate.
  EXPECT_EQ(counting.frees.load(), 1) << "host memory is freed at once";
  gate.open();
  sync();
  // The host block plus the two device blocks, whose frees ran once the fills were done.
  EXPECT_EQ(counting.frees.load(), 3);

  counting.failNext = true;
  uint64_t address = 99;
  EXPECT_STREQ(context->memAlloc(&address, 16, AllocationKind::Device).errorText(),
               driverText("Memory allocation failed").c_str());
  // A failed allocation leaves the caller's variable as it was.
  EXPECT_EQ(address, 99u);
  // Puts the inner allocator back; otherwise the runtime would keep a pointer to an object on this
  // test's stack.
  runtime.allocator = counting.inner;
}

TEST_F(CpuContext, AReleaseUnderAStickyErrorStillFreesAndKeepsTheError) {
  Corvel::CPUDevice &runtime = cpu().cpuDevice();
  CountingAllocator counting(runtime.allocator);
  runtime.allocator = &counting;
  // Two ways to release: one block is freed directly through the context, the other when the
  // buffer that owns it is dropped.
  uint64_t direct = 0, owned = 0;
  ASSERT_TRUE(context->memAlloc(&direct, 64, AllocationKind::Device).ok());
  ASSERT_TRUE(context->memAlloc(&owned, 64, AllocationKind::Device).ok());
  // A buffer owning memory of no pool gives it back through the context.
  RCRef<DeviceBuffer> buffer = context->createBufferOwning(reinterpret_cast<void *>(owned), 64, Ownership::Owned);

  context->setAsyncError(makeErrorMessage("an earlier task failed"));
  EXPECT_TRUE(context->memFree(direct, AllocationKind::Device).ok()) << "a release is not refused for an old error";
  // Dropping a buffer returns no result, so an error used up here would be lost to the caller.
  buffer.reset();
  // Neither release consumed the error, and its text has no hint added.
  EXPECT_STREQ(context->synchronize().errorText(), "an earlier task failed") << "the error is reported once, as it was";
  EXPECT_TRUE(context->synchronize().ok());
  // One free for the direct block and one for the buffer's, counted after the second synchronize()
  // has drained the queue.
  EXPECT_EQ(counting.frees.load(), 2);
  runtime.allocator = counting.inner;
}

TEST_F(CpuContext, StickyErrorIsReturnedByTheNextOperationAndNothingQueued) {
  std::atomic<int> counter{0};
  context->setAsyncError(makeErrorMessage("a queued task failed"));
  // The pending error is returned in place of doing the work, and returning it clears it, so the
  // same call succeeds on the next line.
  EXPECT_STREQ(context->enqueueHostFunction(&countUp, nullptr, &counter).errorText(), "a queued task failed");
  ASSERT_TRUE(context->enqueueHostFunction(&countUp, nullptr, &counter).ok());
  context->setAsyncError(makeErrorMessage("again"));
  EXPECT_STREQ(context->synchronize().errorText(), "again");
  sync();
  // Only the second of the two calls was queued.
  EXPECT_EQ(counter.load(), 1);
}

TEST_F(CpuContext, BuffersCopyBetweenEachOtherWithinBounds) {
  std::vector<uint8_t> a(32), b(32, 0);
  for (size_t i = 0; i < a.size(); ++i)
    a[i] = uint8_t(100 + i);
  // Borrowed leaves the vectors as owners of their memory, so they must outlive the buffers and
  // the queued copy.
  RCRef<DeviceBuffer> src = context->createBufferOwning(a.data(), a.size(), Ownership::Borrowed);
  // Covers only half of b, so a copy that ran on would land in bytes the test can still inspect.
  RCRef<DeviceBuffer> dst = context->createBufferOwning(b.data(), 16, Ownership::Borrowed);
  // Source offset 8, 16 bytes: a[8] to a[23], the values 108 to 123, go to the start of b.
  ASSERT_TRUE(context->memCopyDtoD(*dst, *src, 8, 16, false).ok());
  sync();
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + 16, a.begin() + 8));
  EXPECT_EQ(b[16], 0) << "copied more than asked";

  const std::string outside = driverText("the copy range lies outside the source or destination buffer");
  // 24 + 16 = 40 exceeds the 32-byte source, and 20 fits the source but not the 16-byte
  // destination. Two cases overflow 64 bits: the largest offset plus 2 wraps to 1, and 8 plus the
  // huge count wraps to 3, so a check on the plain sum would let both through.
  struct Case {
    uint64_t offset, count;
  } cases[] = {{24, 16}, {0, 33}, {~uint64_t(0), 2}, {8, ~uint64_t(0) - 4}, {0, 20}};
  for (const Case &c : cases)
    EXPECT_STREQ(context->memCopyDtoD(*dst, *src, c.offset, c.count, false).errorText(), outside.c_str())
        << c.offset << " + " << c.count;

  auto fake = RCRef<Testing::FakeContext>::adopt(new Testing::FakeContext());
  // Memory the CPU could reach, but wrapped by a buffer of another API; it is refused as source
  // and as destination.
  RCRef<DeviceBuffer> foreign = fake->createBufferOwning(b.data(), 16, Ownership::Borrowed);
  EXPECT_STREQ(context->memCopyDtoD(*dst, *foreign, 0, 16, false).errorText(), driverText("Not a CPU device.").c_str());
  EXPECT_STREQ(context->memCopyDtoD(*foreign, *src, 0, 16, false).errorText(), driverText("Not a CPU device.").c_str());
}

TEST_F(CpuContext, BuffersFromTheFreeListsCopyAndFill) {
  Result<RCRef<DeviceBuffer>> buffer = context->enqueueCreateBuffer(100);
  ASSERT_TRUE(buffer.ok()) << buffer.errorText();
  Result<RCRef<DeviceBuffer>> host = context->createHostBuffer(100);
  ASSERT_TRUE(host.ok()) << host.errorText();
  std::vector<uint8_t> source(100), result(100, 0);
  for (size_t i = 0; i < source.size(); ++i)
    source[i] = uint8_t(i ^ 0x5A);
  // These copies are only queued, so the source and result vectors have to live until sync().
  ASSERT_TRUE((*buffer)->copyFrom(source.data()).ok());
  ASSERT_TRUE((*buffer)->copyTo(**host, 0, 100).ok());
  // Writes 25 two-byte elements over the second half of the host buffer, after the copy that fills
  // it and before the copy that reads it.
  ASSERT_TRUE(context->enqueueSetMemory((*host)->ptr() + 50, 50, 0x0707, 2).ok());
  ASSERT_TRUE((*host)->copyTo(result.data()).ok());
  sync();
  std::vector<uint8_t> expected = source;
  std::fill(expected.begin() + 50, expected.end(), 0x07);
  EXPECT_EQ(result, expected);
}

/// A file of \p bytes, removed with the object.
struct TempFile {
  explicit TempFile(llvm::StringRef bytes) {
    int fd;
    EXPECT_FALSE(llvm::sys::fs::createTemporaryFile("cpu-mmap", "bin", fd, path));
    // Owns the descriptor and closes it when the constructor ends, so all bytes are written out
    // before anything maps the file.
    llvm::raw_fd_ostream out(fd, /*shouldClose=*/true);
    out << bytes;
  }
  ~TempFile() { llvm::sys::fs::remove(path); }
  llvm::SmallString<128> path;
};

TEST_F(CpuContext, MappedFilesReadBack) {
  std::string bytes;
  // 10000 bytes are more than two 4 KiB pages and not a whole number of them, so where pages have
  // that size the mapping ends inside a page.
  for (int i = 0; i < 10000; ++i)
    bytes.push_back(char(i * 31));
  TempFile file(bytes);
  Result<MappedRegion> region = context->memmapFileImpl(std::string(file.path));
  ASSERT_TRUE(region.ok()) << region.errorText();
  ASSERT_EQ(region->byteSize, bytes.size());
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(region->address), bytes.data(), bytes.size()), 0);

  // As a buffer: copied out through the context.
  Result<RCRef<DeviceBuffer>> buffer = context->memmapFile(std::string(file.path));
  ASSERT_TRUE(buffer.ok()) << buffer.errorText();
  std::string readBack(bytes.size(), '\0');
  ASSERT_TRUE((*buffer)->copyTo(readBack.data()).ok());
  sync();
  EXPECT_EQ(readBack, bytes);

  // POSIX mmap refuses a length of 0, yet an empty file has to succeed with a region of no bytes.
  TempFile empty("");
  Result<MappedRegion> nothing = context->memmapFileImpl(std::string(empty.path));
  ASSERT_TRUE(nothing.ok()) << nothing.errorText();
  EXPECT_EQ(nothing->byteSize, 0u);

  Result<MappedRegion> missing = context->memmapFileImpl(std::string(file.path) + ".missing");
  EXPECT_FALSE(missing.ok());
}

TEST(CpuContextLifetime, DestroyedFromItsOwnTaskWithWorkBehindIt) {
  Result<RCRef<CpuDevice>> device = CpuDevice::get(0);
  // release() gives up the smart pointer without dropping the reference. The task queued below
  // adopts it, so the raw pointer must not be used once the gate is open.
  DeviceContext *context = (*device)->createContext().takeValue().release();
  Gate gate;
  std::atomic<int> after{0};
  ASSERT_TRUE(context->enqueueHostFunction(&Gate::hold, nullptr, &gate).ok());
  // This task drops the last reference; the one behind it must still run.
  ASSERT_TRUE(context
                  ->enqueueHostFunction([](void *c) { RCRef<DeviceContext>::adopt(static_cast<DeviceContext *>(c)); },
                                        nullptr, context)
                  .ok());
  ASSERT_TRUE(context->enqueueHostFunction(&countUp, nullptr, &after).ok());
  gate.open();
  // Polls the counter because there may be no context left to synchronize.
  EXPECT_TRUE(eventually([&] { return after.load() == 1; }));
}

/// Every block of the CPU device's host manager is back in its root list.
bool allHostMemoryBack() {
  // As many free blocks as chunks, with every cached byte free, means each chunk has merged back
  // into one block. The last comparison adds that the root list holds all those bytes, not some
  // other list. The manager belongs to the device, so a block lost by an earlier test in the same
  // process would show here too.
  MemoryManager &manager = *(*CpuDevice::get(0))->hostMemoryManager;
  MemoryManagerStats s = manager.stats();
  return manager.verifyInvariants() && s.freeBlocks == s.chunkCount && s.freeBytes == s.cacheSize &&
         manager.rootFreeList().heldBytes() == s.freeBytes;
}

// A host buffer's release queues handlers on its context (and a flush behind
// them); the context ends in every order of release, with nothing lost.
TEST(CpuContextLifetime, EndsWithAHostReleaseQueuedInEveryOrder) {
  enum Order { BufferFirst, ContextFirst, BehindPendingWork };
  for (Order order : {BufferFirst, ContextFirst, BehindPendingWork}) {
    // Adds the order's number to any failure message inside the loop.
    SCOPED_TRACE(order);
    Result<RCRef<CpuDevice>> device = CpuDevice::get(0);
    RCRef<DeviceContext> context = (*device)->createContext().takeValue();
    Result<RCRef<DeviceBuffer>> host = context->createHostBuffer(4096);
    ASSERT_TRUE(host.ok()) << host.errorText();
    std::vector<uint8_t> bytes(4096, 7);
    // Queues work that uses the host buffer, so its release has something to wait for.
    ASSERT_TRUE((*host)->copyFrom(bytes.data()).ok());
    Gate gate;
    std::thread opener;
    if (order == BehindPendingWork) {
      ASSERT_TRUE(context->enqueueHostFunction(&Gate::hold, nullptr, &gate).ok());
      // Dropping the last reference waits for the queued work, so the gate must be opened from
      // another thread while this one is blocked.
      opener = std::thread([&] {
        std::this_thread::sleep_for(20ms);
        gate.open();
      });
    }
    if (order == ContextFirst) {
      context.reset();
      host->reset(); // the buffer held the last reference
    } else {
      host->reset();
      context.reset();
    }
    // No polling needed: both references are gone and the context has finished its queue, the
    // release included.
    EXPECT_TRUE(allHostMemoryBack());
    if (opener.joinable())
      opener.join();
  }
}

// A task drops the last reference while a host release and more work are
// queued behind it: the context ends once that work has run, and the
// release happens only then.
TEST(CpuContextLifetime, ATaskDroppingItsContextWithAHostReleaseQueued) {
  Result<RCRef<CpuDevice>> device = CpuDevice::get(0);
  DeviceContext *context = (*device)->createContext().takeValue().release();
  Result<RCRef<DeviceBuffer>> host = context->createHostBuffer(4096);
  ASSERT_TRUE(host.ok()) << host.errorText();
  // The first gate holds everything until the whole queue is built; the second holds the work
  // behind the task that drops the context, so the state in between can be observed.
  Gate gate, last;
  std::atomic<int> after{0};
  ASSERT_TRUE(context->enqueueHostFunction(&Gate::hold, nullptr, &gate).ok());
  ASSERT_TRUE(context
                  ->enqueueHostFunction([](void *c) { RCRef<DeviceContext>::adopt(static_cast<DeviceContext *>(c)); },
                                        nullptr, context)
                  .ok());
  ASSERT_TRUE(context->enqueueHostFunction(&Gate::hold, nullptr, &last).ok());
  ASSERT_TRUE(context->enqueueHostFunction(&countUp, nullptr, &after).ok());
  host->reset(); // queued behind all of the above
  gate.open();
  std::this_thread::sleep_for(10ms);
  // The dropping task may already have run, but the second gate still blocks the queue ahead of
  // the release.
  EXPECT_FALSE(allHostMemoryBack()) << "released before the work queued ahead of it ran";
  last.open();
  // Polls both, since the context ends by itself and can't be synchronized any more.
  EXPECT_TRUE(eventually([&] { return after.load() == 1 && allHostMemoryBack(); }));
}

TEST(CpuContextLifetime, DestroyedWithWorkQueuedWaitsForIt) {
  Result<RCRef<CpuDevice>> device = CpuDevice::get(0);
  RCRef<DeviceContext> context = (*device)->createContext().takeValue();
  std::vector<uint8_t> source(1 << 16, 9), target(1 << 16, 0);
  Gate gate;
  ASSERT_TRUE(context->enqueueHostFunction(&Gate::hold, nullptr, &gate).ok());
  ASSERT_TRUE(context->enqueueCopyToDevice(addressOf(target.data()), source.data(), source.size()).ok());
  // The reset below blocks until the queue has run, so another thread has to open the gate.
  std::thread opener([&] {
    std::this_thread::sleep_for(20ms);
    gate.open();
  });
  context.reset();
  // Compared with no synchronize() in between: dropping the last reference must itself have waited
  // for the copy.
  EXPECT_EQ(target, source);
  opener.join();
}

using CpuContextDeathTest = CpuContext;

TEST_F(CpuContextDeathTest, CastOfAnotherContextIsAMisuse) {
  // Runs the child as a fresh start of the test program instead of a bare fork, which would carry
  // over only the calling thread and none of the context's workers.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Testing::FakeContext fake;
        CpuDeviceContext::cast(fake);
      },
      "CpuDeviceContext::cast of a context of API \"fake\"");
}

} // namespace
