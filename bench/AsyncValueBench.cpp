//===- bench/AsyncValueBench.cpp - Asynchronous values beside their peers -===//
//
// Creation and release beside a malloc+free pair of the same size; publish to
// waiter hand-off beside std::promise/std::shared_future and a
// mutex+condition-variable cell, with the consumers already blocked.
//
//===----------------------------------------------------------------------===//
#include "platform/corvel/CorvelRuntime.h"
#include "runtime/AsyncValue.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace Q;
using namespace Q::Corvel;

namespace {

// Times three things on one thread or several: creating and releasing a value, waking consumers
// that already wait, and adding waiters while a publish is under way. The cases that publish a
// pending value go through publishLong, and the hand-off cases time by hand from just before the
// publish until an atomic counter shows that the last consumer has run. The promise and
// condition-variable peers keep their threads across iterations and start each round by raising a
// generation number. Type indices are fetched before the loops, so that lookup is not measured.
Q::Detail::TypeIndexCache LongType("long", nullptr);

// Four workers in each case; only the busy-wait time varies. The caller releases the device after
// its loop.
CPUDevice *benchDevice(int64_t busyWaitMicros) {
  CPUDeviceOptions options;
  options.numWorkers = 4;
  options.busyWaitMicros = busyWaitMicros;
  options.threadNamePrefix = "bench";
  return getOrCreateCPUDevice(CPUDeviceSource::Dedicated, options, true);
}

// Takes a reference before publishing, and callers still release their own once afterwards. The
// payload is written between beginEmplace and publishState, so it is in place before the state
// becomes available. The same task object goes to both calls.
void publishLong(AsyncValue *value, int64_t payload) {
  value->addRef();
  AsyncTask first;
  value->beginEmplace(&first);
  *value->payloadAs<int64_t>() = payload;
  value->publishState(StateAvailable, &first);
}

using Clock = std::chrono::steady_clock;

/// Waits long enough for blocked consumers to be asleep, so each side pays
/// its real wake-up cost. Only where someone waits: the wait is not measured,
/// and a case whose measured part takes nanoseconds would otherwise need
/// millions of 30 us waits to reach the minimum measured time.
void letConsumersSettle() {
  // Spins instead of sleeping: a sleep can overrun 30 us by far, and the publishing thread would
  // then start the timed part fresh from its own wake-up.
  auto until = Clock::now() + std::chrono::microseconds(30);
  while (Clock::now() < until) {
  }
}

//===----------------------------------------------------------------------===//
// Creation and release
//===----------------------------------------------------------------------===//

void BM_MallocFree56(benchmark::State &state) {
  for (auto _ : state) {
    void *p = std::malloc(56);
    // Makes the pointer escape; otherwise the compiler may remove the unused malloc and free pair
    // and leave an empty loop.
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_MallocFree56);

void BM_AvailableValueCreateRelease(benchmark::State &state) {
  uint16_t type = LongType.get();
  for (auto _ : state) {
    AsyncValue *value = makeAvailableAsyncValue(NoCPUDevice, type, int64_t(1));
    benchmark::DoNotOptimize(value);
    value->release();
  }
}
BENCHMARK(BM_AvailableValueCreateRelease);

void BM_PendingValueCreatePublishRelease(benchmark::State &state) {
  uint16_t type = LongType.get();
  for (auto _ : state) {
    // Starts without a payload, so this case adds the emplace and publish steps to what the
    // already available value costs. The 56 bytes match the malloc floor.
    AsyncValue *value = allocateConcreteValue(56, NoCPUDevice, type, StateUnconstructed);
    publishLong(value, 1);
    benchmark::DoNotOptimize(value);
    value->release();
  }
}
BENCHMARK(BM_PendingValueCreatePublishRelease);

//===----------------------------------------------------------------------===//
// Publish to waiter: time from the publish until the last waiter has run.
//===----------------------------------------------------------------------===//

void BM_PublishToWaiters(benchmark::State &state) {
  int waiters = int(state.range(0));
  CPUDevice *device = benchDevice(state.range(1));
  uint16_t type = LongType.get();
  for (auto _ : state) {
    AsyncValue *value = allocateConcreteValue(56, device->index, type, StateUnconstructed);
    // Waiters capture this counter by reference, so the iteration must not end before it reaches
    // zero; the spin below ensures that. Their release decrements pair with the acquire load
    // there.
    std::atomic<int> remaining{waiters};
    for (int w = 0; w < waiters; ++w)
      value->addWaiter(AsyncTask([&remaining] { remaining.fetch_sub(1, std::memory_order_release); }));
    // With no waiters the spin ends at once and the result is the cost of the publish alone.
    if (waiters > 0)
      letConsumersSettle();
    auto start = Clock::now();
    publishLong(value, 1);
    while (remaining.load(std::memory_order_acquire) != 0) {
    }
    // Only the span from publish to last waiter is reported; allocating the value, adding waiters
    // and settling stay outside it.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    value->release();
  }
  device->release();
}
// The product gives eight cases, each waiter count once with no busy waiting and once with 200 us
// of it.
BENCHMARK(BM_PublishToWaiters)
    ->ArgNames({"waiters", "busy_us"})
    ->ArgsProduct({{0, 1, 6, 100}, {0, 200}})
    ->UseManualTime();

/// Consumers blocked in std::shared_future::wait.
void BM_PromiseToWaiters(benchmark::State &state) {
  int waiters = int(state.range(0));
  std::atomic<std::shared_future<void> *> armed{nullptr};
  std::atomic<int> remaining{0}, generation{0};
  std::atomic<bool> quit{false};
  std::vector<std::thread> consumers;
  for (int w = 0; w < waiters; ++w)
    consumers.emplace_back([&] {
      int seen = 0;
      while (!quit.load()) {
        // An unchanged generation means this thread has already served the current round, so it
        // yields until the next one and never counts down twice for one promise.
        if (generation.load() == seen) {
          std::this_thread::yield();
          continue;
        }
        seen = generation.load();
        armed.load()->wait();
        remaining.fetch_sub(1, std::memory_order_release);
      }
    });
  for (auto _ : state) {
    std::promise<void> promise;
    std::shared_future<void> future = promise.get_future().share();
    // The counter and the future pointer are set before the generation rises, because a consumer
    // reads them only after seeing the new number.
    remaining = waiters;
    armed = &future;
    generation.fetch_add(1);
    letConsumersSettle();
    auto start = Clock::now();
    promise.set_value();
    while (remaining.load(std::memory_order_acquire) != 0) {
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  quit = true;
  generation.fetch_add(1);
  for (auto &consumer : consumers)
    consumer.join();
}
BENCHMARK(BM_PromiseToWaiters)->ArgNames({"waiters"})->Arg(1)->Arg(6)->UseManualTime();

/// Consumers blocked on a mutex + condition-variable cell.
void BM_CondVarCellToWaiters(benchmark::State &state) {
  int waiters = int(state.range(0));
  std::mutex mutex;
  std::condition_variable ready;
  // Plain integers suffice, since they are read and written only under the mutex.
  int publishedGeneration = 0, armedGeneration = 0;
  bool quit = false;
  std::atomic<int> remaining{0};
  std::vector<std::thread> consumers;
  for (int w = 0; w < waiters; ++w)
    consumers.emplace_back([&] {
      std::unique_lock<std::mutex> lock(mutex);
      int seen = 0;
      for (;;) {
        // A round is ready when it is newer than the last one seen and has been published. With
        // seen 1, arming makes armed 2 and published 1, so the thread sleeps; publishing makes
        // both 2 and it runs. Afterwards seen is 2, which blocks a second pass through the same
        // round.
        ready.wait(lock, [&] { return quit || (armedGeneration > seen && publishedGeneration == armedGeneration); });
        if (quit)
          return;
        seen = publishedGeneration;
        remaining.fetch_sub(1, std::memory_order_release);
      }
    });
  for (auto _ : state) {
    remaining = waiters;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++armedGeneration;
    }
    letConsumersSettle();
    auto start = Clock::now();
    {
      std::lock_guard<std::mutex> lock(mutex);
      publishedGeneration = armedGeneration;
    }
    // Notifying after the lock is dropped spares woken consumers from blocking at once on a mutex
    // the publisher still holds.
    ready.notify_all();
    while (remaining.load(std::memory_order_acquire) != 0) {
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  {
    // Setting quit under the mutex keeps a consumer from testing the predicate just before the
    // change and falling asleep just after the notification.
    std::lock_guard<std::mutex> lock(mutex);
    quit = true;
  }
  ready.notify_all();
  for (auto &consumer : consumers)
    consumer.join();
}
BENCHMARK(BM_CondVarCellToWaiters)->ArgNames({"waiters"})->Arg(1)->Arg(6)->UseManualTime();

//===----------------------------------------------------------------------===//
// Eight threads adding waiters while the value is published.
//===----------------------------------------------------------------------===//

void BM_EightAddersDuringPublish(benchmark::State &state) {
  constexpr int Adders = 8, PerAdder = 16;
  CPUDevice *device = benchDevice(200);
  uint16_t type = LongType.get();
  std::atomic<AsyncValue *> current{nullptr};
  std::atomic<int> generation{0}, ran{0}, added{0};
  std::atomic<bool> quit{false};
  std::vector<std::thread> adders;
  for (int t = 0; t < Adders; ++t)
    adders.emplace_back([&] {
      int seen = 0;
      while (!quit.load()) {
        int g = generation.load();
        // Spins without yielding so that the adders react quickly enough to overlap the publish.
        if (g == seen)
          continue;
        seen = g;
        // Shutdown stores quit before raising the generation, so a thread woken by that last
        // increment sees quit here and leaves before touching a value that was already released.
        if (quit.load())
          return;
        AsyncValue *value = current.load();
        for (int k = 0; k < PerAdder; ++k)
          value->addWaiter(AsyncTask([&ran] { ran.fetch_add(1, std::memory_order_relaxed); }));
        added.fetch_add(1);
      }
    });
  for (auto _ : state) {
    AsyncValue *value = allocateConcreteValue(56, device->index, type, StateUnconstructed);
    // Both counters are reset and the value stored before the generation rises, since adders start
    // on the new number alone.
    ran = 0;
    added = 0;
    current = value;
    generation.fetch_add(1);
    publishLong(value, 1); // races the adders
    // Eight finished adders mean nobody still calls addWaiter on the value, and 8 * 16 = 128 runs
    // mean every waiter ran, whether added before or after the publish. Only then may the value be
    // released and the counters reset.
    while (added.load() != Adders || ran.load(std::memory_order_relaxed) != Adders * PerAdder) {
    }
    value->release();
  }
  state.SetItemsProcessed(state.iterations() * Adders * PerAdder);
  quit = true;
  generation.fetch_add(1);
  for (auto &adder : adders)
    adder.join();
  device->release();
}
// Much of the work runs on other threads, so wall time is used rather than the main thread's CPU
// time.
BENCHMARK(BM_EightAddersDuringPublish)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
