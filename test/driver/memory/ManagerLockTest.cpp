//===- test/driver/memory/ManagerLockTest.cpp - The biased manager lock -===//
//
// When the lock biases to a thread and when it stops, what each thread's
// tryLock gives in each state, and mutual exclusion while the bias is earned
// and revoked again and again by threads taking it in both ways.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerMutex.h"
#include "runtime/AsymmetricFence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

using namespace Q;
using namespace Q::Driver;

namespace {

class ManagerLockTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!asymmetricFencesAvailable())
      GTEST_SKIP() << "no expedited membarrier here: the lock never biases";
  }

  static void takeAndRelease(MemoryManagerMutex &mutex, uint32_t times) {
    for (uint32_t i = 0; i < times; ++i) {
      mutex.lock();
      mutex.unlock();
    }
  }
  /// One lock() and unlock() on a thread of its own.
  static void takeOnAnotherThread(MemoryManagerMutex &mutex) {
    std::thread([&] { takeAndRelease(mutex, 1); }).join();
  }
  /// Whether tryLock() took the lock (which is then released).
  static bool tryAndRelease(MemoryManagerMutex &mutex) {
    if (!mutex.tryLock())
      return false;
    mutex.unlock();
    return true;
  }
  static bool tryLockOnAnotherThread(MemoryManagerMutex &mutex) {
    bool taken = false;
    std::thread([&] { taken = tryAndRelease(mutex); }).join();
    return taken;
  }
};

TEST_F(ManagerLockTest, ARunOfTakesBiasesAtTheThresholdAndNotBefore) {
  MemoryManagerMutex mutex;
  EXPECT_EQ(mutex.biasThreshold(), MemoryManagerMutex::FirstBiasThreshold);
  takeAndRelease(mutex, MemoryManagerMutex::FirstBiasThreshold - 1);
  EXPECT_FALSE(mutex.isBiased());
  takeAndRelease(mutex, 1);
  EXPECT_TRUE(mutex.isBiased());
  // The favoured thread's own takes keep it.
  takeAndRelease(mutex, 10);
  EXPECT_TRUE(tryAndRelease(mutex));
  EXPECT_TRUE(mutex.isBiased());
}

TEST_F(ManagerLockTest, AnotherThreadBetweenTakesRestartsTheRun) {
  MemoryManagerMutex mutex;
  takeAndRelease(mutex, MemoryManagerMutex::FirstBiasThreshold - 1);
  takeOnAnotherThread(mutex);
  takeAndRelease(mutex, MemoryManagerMutex::FirstBiasThreshold - 1);
  EXPECT_FALSE(mutex.isBiased());
  takeAndRelease(mutex, 1);
  EXPECT_TRUE(mutex.isBiased());
}

TEST_F(ManagerLockTest, EachRevocationDoublesTheRunUpToTheLast) {
  MemoryManagerMutex mutex;
  uint32_t expected = MemoryManagerMutex::FirstBiasThreshold;
  takeAndRelease(mutex, expected);
  ASSERT_TRUE(mutex.isBiased());
  while (expected < MemoryManagerMutex::LastBiasThreshold) {
    takeOnAnotherThread(mutex);
    EXPECT_FALSE(mutex.isBiased());
    expected *= 2;
    ASSERT_EQ(mutex.biasThreshold(), expected);
    takeAndRelease(mutex, expected - 1);
    ASSERT_FALSE(mutex.isBiased()) << "after " << expected - 1 << " takes";
    takeAndRelease(mutex, 1);
    ASSERT_TRUE(mutex.isBiased()) << "after " << expected << " takes";
  }
  takeOnAnotherThread(mutex);
  EXPECT_EQ(mutex.biasThreshold(), MemoryManagerMutex::LastBiasThreshold);
}

TEST_F(ManagerLockTest, OnlyTheFirstThreadToEarnTheBiasIsEverFavoured) {
  MemoryManagerMutex mutex;
  takeAndRelease(mutex, MemoryManagerMutex::FirstBiasThreshold);
  ASSERT_TRUE(mutex.isBiased());
  std::thread([&] {
    takeAndRelease(mutex, 4 * MemoryManagerMutex::FirstBiasThreshold);
    EXPECT_FALSE(mutex.isBiased());
  }).join();
  // The favoured thread earns it again at the doubled run.
  takeAndRelease(mutex, 2 * MemoryManagerMutex::FirstBiasThreshold);
  EXPECT_TRUE(mutex.isBiased());
}

TEST_F(ManagerLockTest, TryLockInEachState) {
  MemoryManagerMutex mutex;
  // Unbiased and free: any thread takes it.
  EXPECT_TRUE(tryLockOnAnotherThread(mutex));
  EXPECT_TRUE(tryAndRelease(mutex));

  // Biased to this thread and free: another thread's tryLock would have to
  // wait for the revocation, so it fails and the bias stands; ours works.
  takeAndRelease(mutex, MemoryManagerMutex::FirstBiasThreshold);
  ASSERT_TRUE(mutex.isBiased());
  EXPECT_FALSE(tryLockOnAnotherThread(mutex));
  EXPECT_TRUE(mutex.isBiased());
  if (mutex.tryLock()) {
    EXPECT_FALSE(tryLockOnAnotherThread(mutex)); // held by us
    mutex.unlock();
  } else {
    ADD_FAILURE() << "the favoured thread's tryLock failed on a free lock";
  }

  // Held by another thread that revoked the bias: ours fails, then works
  // once it is released.
  std::atomic<int> step{0};
  std::thread holder([&] {
    mutex.lock();
    step = 1;
    while (step.load() != 2)
      std::this_thread::yield();
    mutex.unlock();
    step = 3;
  });
  while (step.load() != 1)
    std::this_thread::yield();
  EXPECT_FALSE(mutex.isBiased());
  EXPECT_FALSE(tryAndRelease(mutex));
  step = 2;
  while (step.load() != 3)
    std::this_thread::yield();
  holder.join();
  if (mutex.tryLock()) {
    EXPECT_FALSE(tryLockOnAnotherThread(mutex));
    mutex.unlock();
  } else {
    ADD_FAILURE() << "tryLock failed on a free, unbiased lock";
  }
  EXPECT_TRUE(tryLockOnAnotherThread(mutex));
}

TEST_F(ManagerLockTest, EarlyUnlockOfAScopedLockReleasesTheFavouredTake) {
  MemoryManagerMutex mutex;
  takeAndRelease(mutex, MemoryManagerMutex::FirstBiasThreshold);
  ASSERT_TRUE(mutex.isBiased());
  {
    MemoryManagerLock lock(mutex);
    EXPECT_FALSE(tryLockOnAnotherThread(mutex));
    lock.unlock();
    takeOnAnotherThread(mutex); // would wait forever were it still held
  }
  EXPECT_FALSE(mutex.isBiased());
}

// The favoured thread takes the lock in a tight loop (lock() and tryLock()
// in turn); two others visit whenever it is biased, one with lock() and one
// with tryLock() falling back to lock(). Each critical section checks it is
// alone and adds to a plain counter (ThreadSanitizer sees any overlap too).
TEST_F(ManagerLockTest, MutualExclusionWhileTheBiasComesAndGoes) {
  MemoryManagerMutex mutex;
  uint64_t counter = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false}, stop{false};
  auto critical = [&] {
    if (inside.fetch_add(1) != 0)
      overlap = true;
    ++counter;
    inside.fetch_sub(1);
  };

  uint64_t favouredTakes = 0;
  std::thread favoured([&] {
    for (uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i, ++favouredTakes) {
      if (i % 2 == 0 || !mutex.tryLock())
        mutex.lock();
      critical();
      mutex.unlock();
    }
  });
  constexpr uint32_t Visits = 12;
  auto visitor = [&](bool tries) {
    for (uint32_t visit = 0; visit < Visits; ++visit) {
      auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!mutex.isBiased()) {
        if (std::chrono::steady_clock::now() > giveUp) {
          ADD_FAILURE() << "the favoured thread never earned the bias again";
          return;
        }
        std::this_thread::yield();
      }
      if (!tries || !mutex.tryLock())
        mutex.lock();
      critical();
      mutex.unlock();
    }
  };
  std::thread first(visitor, false), second(visitor, true);
  first.join();
  second.join();
  stop = true;
  favoured.join();

  EXPECT_FALSE(overlap.load());
  if (!HasFailure())
    EXPECT_EQ(counter, favouredTakes + 2 * Visits);
  // Each visit waited for a bias, and one revocation lets at most both
  // visitors in: at least Visits revocations, each doubling the run.
  EXPECT_GE(mutex.biasThreshold(),
            std::min(MemoryManagerMutex::FirstBiasThreshold << Visits, MemoryManagerMutex::LastBiasThreshold));
}

} // namespace
