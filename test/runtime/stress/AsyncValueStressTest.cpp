//===- test/runtime/stress/AsyncValueStressTest.cpp - Waiters under load --===//
//
// Many threads attach waiters and publish values at once. Run under
// ThreadSanitizer in CI.
//
//===----------------------------------------------------------------------===//
#include "../TestDevices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace Q;
using namespace Q::Corvel;
using namespace Q::TestSupport;

namespace {

constexpr int NumThreads = 8;
constexpr int NumValues = 10000;

/// Starts \p body on NumThreads threads at once and joins them.
template <typename Body> void runTogether(Body body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < NumThreads; ++t)
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < NumThreads)
        std::this_thread::yield();
      body(t);
    });
  for (auto &thread : threads)
    thread.join();
}

TEST(AsyncValueStressTest, EveryWaiterRunsOnceOnAnExecutorThread) {
  ScopedDevice device(4);
  std::vector<AsyncValue *> values(NumValues);
  std::vector<int> firstWaiter(NumValues + 1);
  for (int i = 0; i < NumValues; ++i)
    firstWaiter[i + 1] = firstWaiter[i] + 1 + i % 10; // 1 to 10 waiters each
  int totalWaiters = firstWaiter[NumValues];
  auto runs = std::make_unique<std::atomic<int>[]>(totalWaiters);
  std::atomic<int> offWorker{0}, finished{0};

  // Eight threads create the values and attach their waiters...
  runTogether([&](int t) {
    for (int i = t; i < NumValues; i += NumThreads) {
      values[i] = makePendingLong(device.index());
      for (int w = firstWaiter[i]; w < firstWaiter[i + 1]; ++w)
        values[i]->addWaiter(AsyncTask([&, w] {
          if (!device->executor->isWorkerThread())
            offWorker.fetch_add(1);
          runs[w].fetch_add(1);
          finished.fetch_add(1);
        }));
    }
  });
  EXPECT_EQ(finished.load(), 0) << "no waiter may run before its value is published";

  // ...and then publish them concurrently, in another order.
  runTogether([&](int t) {
    for (int i = NumValues - 1 - t; i >= 0; i -= NumThreads)
      storeLong(values[i], i);
  });

  ASSERT_TRUE(eventually([&] { return finished.load() >= totalWaiters; }));
  for (int w = 0; w < totalWaiters; ++w)
    ASSERT_EQ(runs[w].load(), 1) << "waiter " << w;
  EXPECT_EQ(offWorker.load(), 0);
  for (AsyncValue *value : values)
    value->release();
}

// Waiters arrive while the value is being published: each runs exactly once,
// on a worker or (when it arrives after publication) on the adding thread.
TEST(AsyncValueStressTest, WaitersRacingAPublishRunExactlyOnce) {
  ScopedDevice device(4);
  constexpr int Rounds = 500, PerThread = 6;
  for (int round = 0; round < Rounds; ++round) {
    AsyncValue *value = makePendingLong(device.index());
    std::atomic<int> ran{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> adders;
    for (int t = 0; t < NumThreads; ++t)
      adders.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() <= NumThreads)
          std::this_thread::yield();
        for (int k = 0; k < PerThread; ++k)
          value->addWaiter(AsyncTask([&] { ran.fetch_add(1); }));
      });
    while (ready.load() < NumThreads)
      std::this_thread::yield();
    ready.fetch_add(1); // go
    storeLong(value, round);
    for (auto &adder : adders)
      adder.join();
    ASSERT_TRUE(eventually([&] { return ran.load() >= NumThreads * PerThread; }));
    // Let anything that would run twice show itself before the check.
    device->executor->await(&value, 1);
    EXPECT_EQ(ran.load(), NumThreads * PerThread) << "round " << round;
    value->release();
  }
}

// Values are published while the device their waiters go to is torn down:
// a waiter handed to the dying device runs on the default device, or on the
// publishing thread where there is none; each runs exactly once.
TEST(AsyncValueStressTest, WaitersOfADeviceTornDownDuringPublicationRunExactlyOnce) {
  constexpr int Rounds = 150, Values = 40, WaitersPerValue = 3, Total = Rounds * Values * WaitersPerValue;
  for (bool withDefault : {false, true}) {
    SCOPED_TRACE(withDefault ? "with a default device" : "without a default device");
    CPUDevice *fallback =
        withDefault ? getOrCreateCPUDevice(CPUDeviceSource::ProcessDefault, CPUDeviceOptions(), false) : nullptr;
    auto runs = std::make_unique<std::atomic<int>[]>(Total);
    std::atomic<int> finished{0};
    for (int round = 0; round < Rounds; ++round) {
      auto device = std::make_unique<ScopedDevice>(2);
      std::vector<AsyncValue *> values(Values);
      for (int v = 0; v < Values; ++v) {
        values[v] = makePendingLong(device->index());
        for (int k = 0; k < WaitersPerValue; ++k) {
          int w = (round * Values + v) * WaitersPerValue + k;
          values[v]->addWaiter(AsyncTask([&runs, &finished, w] {
            runs[w].fetch_add(1);
            finished.fetch_add(1);
          }));
        }
      }
      std::atomic<bool> go{false};
      std::thread publisher([&] {
        while (!go.load())
          std::this_thread::yield();
        for (AsyncValue *value : values)
          storeLong(value, 1);
      });
      go = true;
      device.reset(); // the last reference: torn down while the values are published
      publisher.join();
      for (AsyncValue *value : values)
        value->release();
    }
    ASSERT_TRUE(eventually([&] { return finished.load() >= Total; })) << finished.load() << " of " << Total;
    for (int w = 0; w < Total; ++w)
      ASSERT_EQ(runs[w].load(), 1) << "waiter " << w;
    if (fallback)
      fallback->release();
  }
}

// Placeholders resolved from many threads by values that are themselves
// published concurrently.
TEST(AsyncValueStressTest, PlaceholdersFollowConcurrentlyPublishedValues) {
  ScopedDevice device(4);
  constexpr int Count = 4000;
  std::vector<AsyncValue *> placeholders(Count), concretes(Count);
  std::atomic<int> woken{0};
  for (int i = 0; i < Count; ++i) {
    placeholders[i] = makeUnresolvedPlaceholder(device.index());
    placeholders[i]->addWaiter(AsyncTask([&] { woken.fetch_add(1); }));
    concretes[i] = makePendingLong(device.index());
  }
  runTogether([&](int t) {
    for (int i = t; i < Count; i += NumThreads) {
      if (t % 2 == 0) {
        placeholders[i]->addRef();
        concretes[i]->addRef();
        placeholders[i]->resolveIndirect(concretes[i]);
        storeLong(concretes[i], i);
      } else {
        storeLong(concretes[i], i);
        placeholders[i]->addRef();
        concretes[i]->addRef();
        placeholders[i]->resolveIndirect(concretes[i]);
      }
    }
  });
  ASSERT_TRUE(eventually([&] { return woken.load() == Count; }));
  for (int i = 0; i < Count; ++i) {
    ASSERT_TRUE(eventually([&] { return placeholders[i]->isAvailable(); }));
    EXPECT_EQ(*placeholders[i]->resolve()->payloadAs<int64_t>(), i);
    placeholders[i]->release();
    concretes[i]->release();
  }
}

} // namespace
