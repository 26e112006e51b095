//===- test/runtime/CPUDeviceTest.cpp - CPU devices, table and teardown ---===//
#include "TestDevices.h"

#include "init/ProfileWriter.h"
#include "platform/globals/NexoGlobals.h"
#include "platform/globals/ProfilerContext.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

using namespace Q;
using namespace Q::Corvel;
using Q::TestSupport::eventually;
using Q::TestSupport::ScopedDevice;

namespace {

// Scenarios that need a process without a default device run in a fresh
// copy of this program (the death-test machinery re-executes it).
#define EXPECT_IN_FRESH_PROCESS(body)                                                                                  \
  do {                                                                                                                 \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                                                    \
    EXPECT_EXIT(                                                                                                       \
        {                                                                                                              \
          body;                                                                                                        \
          std::_Exit(::testing::Test::HasFailure() ? 1 : 0);                                                           \
        },                                                                                                             \
        ::testing::ExitedWithCode(0), "");                                                                             \
  } while (0)

// Exercises CPU devices from the index table up to their worker threads. A device takes an index
// from a stack of free ones, threads remember their current device by that index, and the last
// release stops the executor, drops children and chain, and frees the index for reuse. The
// executor tests cover queue order, tasks bound to one worker, waking sleepers, stopping and
// waiting from inside a worker. Tests that depend on the process-wide default device, a fresh
// table or the global profiler run in a new process, because other tests would disturb that state.
TEST(CPUDeviceTableTest, FreshTableHandsOutZeroFirst) {
  EXPECT_IN_FRESH_PROCESS({
    Corvel::Detail::CPUDeviceTable &table = getCPUDeviceTable();
    EXPECT_EQ(table.freeSize, 255u);
    EXPECT_EQ(table.freeData[table.freeSize - 1], 0);
    EXPECT_EQ(table.freeData[0], 254);
    ScopedDevice device(1);
    EXPECT_EQ(device.index(), 0);
    EXPECT_EQ(table.getDevice(0), device.get());
  });
}

// Free indexes form a stack, so the index released last is the first to be handed out again. Any
// index remembered beyond its device's life can therefore come to name a different device.
TEST(CPUDeviceTableTest, ATornDownDevicesIndexIsHandedOutNext) {
  ScopedDevice keep(1);
  uint8_t index;
  {
    ScopedDevice first(1);
    // Copied out because the guard and its device are gone after this block.
    index = first.index();
  }
  EXPECT_EQ(getCPUDeviceTable().getDevice(index), nullptr);
  ScopedDevice second(1);
  EXPECT_EQ(second.index(), index);
}

TEST(CPUDeviceTableDeathTest, ReleasingNoneOrAFreeIndexIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh table holds the 255 indexes 0 to 254, so 255 is outside the range and is rejected as
  // such.
  EXPECT_DEATH(getCPUDeviceTable().releaseIndex(255), "index 255");
  // This index is in range but not in use. Pushing it a second time would let two devices receive
  // the same index.
  EXPECT_DEATH(getCPUDeviceTable().releaseIndex(200), "already free");
}

TEST(CurrentCPUDeviceTest, NoDeviceAnywhereMeansNull) {
  EXPECT_IN_FRESH_PROCESS({
    EXPECT_EQ(getCurrentCPUDevice(), nullptr);
    EXPECT_EQ(*Corvel::Globals::getCurrentCPUDeviceInTLS(), NoCPUDevice);
  });
}

// The lookup writes the default device's index into the calling thread's own slot. A new thread is
// used because its slot starts out unset.
TEST(CurrentCPUDeviceTest, AThreadAdoptsTheDefaultDevice) {
  EXPECT_IN_FRESH_PROCESS({
    CPUDevice *global = getOrCreateCPUDevice(CPUDeviceSource::ProcessDefault, CPUDeviceOptions(), false);
    std::thread([&] {
      // Has to come before the lookup, which changes the slot it reads.
      EXPECT_EQ(*Corvel::Globals::getCurrentCPUDeviceInTLS(), NoCPUDevice);
      EXPECT_EQ(getCurrentCPUDevice(), global);
      EXPECT_EQ(*Corvel::Globals::getCurrentCPUDeviceInTLS(), global->index);
    }).join();
    global->release();
    EXPECT_EQ(getGlobalCPUDevicePointer(), nullptr);
  });
}

TEST(CurrentCPUDeviceTest, AThreadWhoseDeviceIsGoneFallsBackToTheDefault) {
  EXPECT_IN_FRESH_PROCESS({
    CPUDevice *global = getOrCreateCPUDevice(CPUDeviceSource::ProcessDefault, CPUDeviceOptions(), false);
    std::thread([&] {
      // A reference to the slot and not a copy, so the last check sees the index that the lookup
      // writes back.
      uint8_t &threadIndex = *Corvel::Globals::getCurrentCPUDeviceInTLS();
      {
        ScopedDevice gone(1);
        // Set by hand to make the device current. When the inner scope ends, the slot still holds
        // an index that no longer leads to a device.
        threadIndex = gone.index();
        EXPECT_EQ(getCurrentCPUDevice(), gone.get());
      }
      // The stale index finds no device, so the lookup falls back to the default and stores its
      // index in place of the old one.
      EXPECT_EQ(getCurrentCPUDevice(), global);
      EXPECT_EQ(threadIndex, global->index);
    }).join();
    global->release();
  });
}

// Each call for the default device returns one more reference to the same object, so two calls
// give a count of 2 and need two releases. A dedicated device is a separate object with its own
// count.
TEST(CPUDeviceTest, DefaultDeviceIsSharedAndDedicatedOnesAreNot) {
  EXPECT_IN_FRESH_PROCESS({
    CPUDeviceOptions options;
    CPUDevice *a = getOrCreateCPUDevice(CPUDeviceSource::ProcessDefault, options, false);
    CPUDevice *b = getOrCreateCPUDevice(CPUDeviceSource::ProcessDefault, options, false);
    CPUDevice *c = getOrCreateCPUDevice(CPUDeviceSource::Dedicated, options, true);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(a->refCount.load(), 2);
    c->release();
    b->release();
    a->release();
  });
}

TEST(CPUDeviceTest, TeardownReleasesChildrenAndTheChain) {
  ScopedDevice parent(1);
  ScopedDevice child(1), sharedChild(1);
  // Saved first, because the guard gives up its device on the next line while the index is still
  // needed after teardown.
  uint8_t childIndex = child.index();
  parent->children.emplace(1, child.take()); // the parent now holds the child's reference
  // Here the guard keeps its reference and the parent gets a second one. The count goes from 2 to
  // 1 when the parent goes away, so this child survives.
  sharedChild->addRef();
  parent->children.emplace(2, sharedChild.get());
  AsyncValue *chain = makeAvailableAsyncValue(parent.index(), TestSupport::longType().get(), int64_t(0));
  chain->addRef(); // the test's own, to see the device give its one back
  // The device takes over the reference from creation. With the one added above the count is 2,
  // and teardown brings it down to 1.
  parent->chain = chain;
  parent.take()->release();
  EXPECT_EQ(getCPUDeviceTable().getDevice(childIndex), nullptr) << "the child's last reference tore it down";
  EXPECT_EQ(sharedChild->refCount.load(), 1) << "a child held elsewhere lost only the parent's reference";
  EXPECT_EQ(getCPUDeviceTable().getDevice(sharedChild.index()), sharedChild.get());
  EXPECT_EQ(chain->refCount.load(), 1) << "the chain's reference was released";
  chain->release();
}

TEST(CPUDeviceTest, TasksQueuedAtStopRunOnceOnTheStoppingThread) {
  ScopedDevice device(1);
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  // Occupies the only worker until release is set, so the tasks queued after it cannot start.
  device->executor->enqueue(AsyncTask([&] {
    started = true;
    while (!release.load())
      std::this_thread::yield();
  }));
  // Without this wait the blocking task might still be in the queue when stop() is called, and
  // there would be no running task to wait for.
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  AsyncValue *held = makeAvailableAsyncValue(NoCPUDevice, TestSupport::longType().get(), int64_t(1));
  std::atomic<int> ranLate{0};
  std::atomic<bool> ranOnStopper{false};
  std::thread::id stopperId;
  device->executor->enqueue(AsyncTask([&] {
    ranLate.fetch_add(1);
    ranOnStopper = std::this_thread::get_id() == stopperId;
  }));
  // A queued task that owns one reference of its own.
  struct Holder {
    AsyncValue *value;
    Holder(AsyncValue *v) : value(v) {}
    // Empties the source, so that of all the objects a task is moved through only the last one
    // releases the value.
    Holder(Holder &&o) noexcept : value(std::exchange(o.value, nullptr)) {}
    ~Holder() {
      if (value)
        value->release();
    }
    // Does nothing on purpose: the reference is given back by destroying the task, not by running
    // it.
    void operator()() {}
  };
  // Raises the count to 2 for the holder. It must be back at 1 once the executor has finished with
  // the task.
  held->addRef();
  device->executor->enqueue(AsyncTask(Holder(held)));
  std::mutex idMutex;
  // Holds the stopper back until stopperId is written. Its lock follows the unlock below, so the
  // late task, which runs on that thread, reads the id without a race.
  std::unique_lock<std::mutex> idLock(idMutex);
  std::thread stopper([&] {
    {
      std::lock_guard<std::mutex> wait(idMutex);
    }
    device->executor->stop();
  });
  stopperId = stopper.get_id();
  idLock.unlock();
  // Once stop() has emptied the queues, let the running task finish.
  ASSERT_TRUE(eventually([&] { return device->executor->pendingTaskCount() == 0; }));
  // An empty queue means stop() has taken the tasks over, but they must not run while the worker
  // is still busy with its task.
  EXPECT_EQ(ranLate.load(), 0) << "ran before the running task finished";
  release = true;
  stopper.join();
  EXPECT_EQ(ranLate.load(), 1);
  EXPECT_TRUE(ranOnStopper.load());
  EXPECT_EQ(held->refCount.load(), 1) << "the task gave its reference back";
  held->release();
}

TEST(CPUDeviceTest, ADeviceCanBeTornDownFromItsOwnWorker) {
  ScopedDevice device(2);
  CPUDevice *raw = device.take();
  std::atomic<bool> done{false};
  // The lambda still writes done after the device is gone, so its captures must survive the
  // release. It therefore takes raw by value and touches nothing else of the device.
  raw->executor->enqueue(AsyncTask([raw, &done] {
    raw->release(); // the last reference: stop() must not join this thread
    done = true;
  }));
  ASSERT_TRUE(eventually([&] { return done.load(); }));
}

TEST(CPUDeviceTest, TasksForAWorkerRunOnThatWorker) {
  ScopedDevice device(3);
  std::atomic<int> mismatches{0}, count{0};
  for (int i = 0; i < 30; ++i)
    device->executor->enqueueOnWorker(AsyncTask([&, i] {
                                        // Worker numbers wrap around the worker count: with three
                                        // workers, task 7 belongs to worker 1.
                                        if (device->executor->currentWorkerIndex() != i % 3)
                                          mismatches.fetch_add(1);
                                        // Incremented after a mismatch is recorded, so a count of
                                        // 30 means that mismatches is final.
                                        count.fetch_add(1);
                                      }),
                                      i);
  ASSERT_TRUE(eventually([&] { return count.load() == 30; }));
  EXPECT_EQ(mismatches.load(), 0);
}

/// Waits until every worker of \p device has gone to sleep: a task queued
/// then must wake one.
void letWorkersSleep() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

TEST(CPUDeviceTest, TasksForSleepingWorkersRunInTheOrderTheyWereQueued) {
  // One worker, asleep: the first task is handed to it with the wake-up,
  // the ones queued while it wakes wait behind, in order.
  ScopedDevice device(1);
  // Repeated because the interesting case depends on timing: tasks that arrive while the worker is
  // waking up must not overtake the one it was woken with.
  for (int round = 0; round < 20; ++round) {
    letWorkersSleep();
    std::mutex mutex;
    std::vector<int> order;
    for (int i = 0; i < 5; ++i)
      device->executor->enqueue(AsyncTask([&, i] {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(i);
      }));
    // Also keeps the round's mutex and vector alive until all five tasks have used them.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return order.size() == 5;
    }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4})) << round;
    EXPECT_EQ(device->executor->pendingTaskCount(), 0u);
  }
}

TEST(CPUDeviceTest, ATaskForASleepingWorkerWakesThatWorker) {
  ScopedDevice device(4);
  // The order is mixed and worker 3 appears twice, so waking the workers in sequence would not
  // pass by accident.
  for (int worker : {3, 0, 2, 1, 3}) {
    letWorkersSleep();
    // Starts at -2, which stands for not run yet, so that the poll below can tell when the task
    // has stored its worker number.
    std::atomic<int> ranOn{-2};
    device->executor->enqueueOnWorker(AsyncTask([&] { ranOn = device->executor->currentWorkerIndex(); }), worker);
    ASSERT_TRUE(eventually([&] { return ranOn.load() != -2; }));
    EXPECT_EQ(ranOn.load(), worker);
  }
}

TEST(CPUDeviceTest, NoWakeUpIsLostWhileWorkersGoToSleep) {
  // Publishers race workers that are just going to sleep, with and without
  // a spin before sleeping; every task runs.
  for (int64_t busyWait : {0, 5}) {
    ScopedDevice device(3, busyWait);
    constexpr int Rounds = 2000;
    std::atomic<int> ran{0};
    std::vector<std::thread> publishers;
    for (int p = 0; p < 2; ++p)
      publishers.emplace_back([&, p] {
        for (int i = 0; i < Rounds; ++i) {
          // Odd steps use the general queue and even ones a chosen worker. Over the even steps i %
          // 3 runs through 0, 2 and 1, so each worker gets targeted tasks.
          if (i % 2)
            device->executor->enqueue(AsyncTask([&] { ran.fetch_add(1); }));
          else
            device->executor->enqueueOnWorker(AsyncTask([&] { ran.fetch_add(1); }), i % 3);
          // Pauses each publisher once in 64 steps, at different steps for the two, so that the
          // workers run out of work and start going to sleep again and again.
          if (i % 64 == p)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      });
    for (std::thread &t : publishers)
      t.join();
    // Two publishers with 2000 tasks each make 4000. A lost wake-up would leave a task in the
    // queue and the count short.
    ASSERT_TRUE(eventually([&] { return ran.load() == 2 * Rounds; })) << busyWait;
    EXPECT_EQ(device->executor->pendingTaskCount(), 0u);
  }
}

TEST(CPUDeviceTest, StoppingWakesSleepingWorkers) {
  ScopedDevice device(4);
  letWorkersSleep();
  device->executor->stop(); // joins them: a worker left asleep would hang here
  std::atomic<bool> ran{false};
  device->executor->enqueue(AsyncTask([&] { ran = true; }));
  // Can be checked at once: stop() has joined the workers, so no thread is left that could run the
  // task later.
  EXPECT_FALSE(ran.load()) << "a stopped executor drops new tasks unrun";
}

TEST(CPUDeviceTest, AwaitOnAWorkerHelpsInsteadOfDeadlocking) {
  ScopedDevice device(1);
  AsyncValue *value = TestSupport::makePendingLong(device.index());
  std::atomic<bool> done{false};
  device->executor->enqueue(AsyncTask([&] {
    // The waiting worker has to run queued tasks itself. Simply blocking would never end, because
    // the store that completes the value can run on no other worker.
    device->executor->await(&value, 1); // the only worker waits for a task queued behind it
    done = true;
  }));
  device->executor->enqueue(AsyncTask([&] { TestSupport::storeLong(value, 4); }));
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  value->release();
}

TEST(CPUDeviceTest, AwaitFromAnotherThreadSeesValuesPublishedElsewhere) {
  ScopedDevice device(1);
  AsyncValue *values[2] = {TestSupport::makePendingLong(device.index()), TestSupport::makePendingLong(device.index())};
  std::thread producer([&] {
    TestSupport::storeLong(values[0], 1);
    TestSupport::storeLong(values[1], 2);
  });
  // The caller is not a worker here and the values are published by a thread outside the executor,
  // so await has to notice stores that no task of this device makes.
  device->executor->await(values, 2);
  EXPECT_TRUE(values[0]->isAvailable() && values[1]->isAvailable());
  // The producer uses values by reference, so it is joined before the references are released.
  producer.join();
  values[0]->release();
  values[1]->release();
}

// Compares the process-wide profiler context before and after a device without a profile name is
// torn down. At the end the profiling device loses its base name, so its release writes no
// profile, and the context is then released by hand.
TEST(CPUDeviceTest, ANonProfilingDeviceLeavesTheProfilerAlone) {
  EXPECT_IN_FRESH_PROCESS({
    // Another device profiles: its context must outlive this device.
    CPUDeviceOptions options;
    options.numWorkers = 1;
    options.profileFileName = "profile-of-another-device";
    CPUDevice *profiling = getOrCreateCPUDevice(CPUDeviceSource::Dedicated, options, true);
    ProfilingDetail::GlobalProfilerContext *profile = Q::Globals::getGlobalProfilerContext();
    ASSERT_NE(profile, nullptr);
    {
      ScopedDevice device(1);
      EXPECT_FALSE(device->profileBaseName.has_value());
    }
    EXPECT_EQ(Q::Globals::getGlobalProfilerContext(), profile);
    // Nothing writes the other device's profile: detach it as its teardown would.
    profiling->profileBaseName.reset();
    profiling->release();
    Init::releaseGlobalProfilerContext();
  });
}

TEST(CPUDeviceDeathTest, AProfileThatCannotBeWrittenIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The whole life of the device lies inside the death statement, so the parent process never
  // creates a profiling device.
  EXPECT_DEATH(
      {
        CPUDeviceOptions options;
        options.numWorkers = 1;
        options.profileFileName = "/nonexistent-directory/of/the/profile";
        getOrCreateCPUDevice(CPUDeviceSource::Dedicated, options, true)->release();
      },
      "unable to write time trace profile\n");
}

// Each copy differs from the same base in a single field, so a wrong result points to that field.
// A new option that should tell devices apart needs a case of its own here.
TEST(CPUDeviceOptionsTest, EqualityIgnoresOnlyTheThreadNamePrefix) {
  CPUDeviceOptions a;
  a.busyWaitMicros = 200;
  a.threadNamePrefix = "Qvoz Thread";
  CPUDeviceOptions copy = a;
  EXPECT_TRUE(a == copy);

  CPUDeviceOptions prefix = a;
  prefix.threadNamePrefix = "other";
  EXPECT_TRUE(a == prefix);

  CPUDeviceOptions profile = a;
  profile.profileFileName = "trace";
  EXPECT_FALSE(a == profile);

  CPUDeviceOptions affinity = a;
  affinity.enableAffinity = 1;
  EXPECT_FALSE(a == affinity);
}

} // namespace
