//===- bench/CpuDeviceBench.cpp - CPU context work beside bare executor tasks -===//
//
// Enqueue throughput and synchronise latency of a CPU device context, beside
// the same work handed straight to the asynchronous runtime's executor: a
// bare task per item, and a bare task publishing a value the caller blocks
// on. Both executors are made with the CPU context's own options, so the
// difference is what the context's chain costs.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/CPU/CpuDevice.h"
#include "TAVRIK/lib/Driver/DeviceContext/CPU/CpuDeviceContext.h"
#include "platform/corvel/CorvelRuntime.h"
#include "runtime/AsyncValue.h"

#include <benchmark/benchmark.h>

#include <atomic>

using namespace Q;
using namespace Q::Driver;
using namespace Q::Corvel;

namespace {

DeviceContext &cpuContext() {
  static DeviceContext *context = [] {
    Result<RCRef<CpuDevice>> device = CpuDevice::get(0);
    return (*device)->createContext().takeValue().release();
  }();
  return *context;
}

CPUDevice &bareDevice() {
  static CPUDevice *device = getOrCreateCPUDevice(CPUDeviceSource::Dedicated, makeCPUDeviceOptions(), true);
  return *device;
}

void noop(void *) {}

//===----------------------------------------------------------------------===//
// Throughput: a batch of empty tasks queued, then everything drained.
//===----------------------------------------------------------------------===//

void BM_ContextHostFunctions(benchmark::State &state) {
  DeviceContext &context = cpuContext();
  int64_t batch = state.range(0);
  for (auto _ : state) {
    for (int64_t i = 0; i < batch; ++i)
      if (!context.enqueueHostFunction(&noop, nullptr, nullptr))
        state.SkipWithError("enqueueHostFunction failed");
    if (!context.synchronize())
      state.SkipWithError("synchronize failed");
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_ContextHostFunctions)->Arg(1000)->UseRealTime();

/// The caller's side alone: the queue is drained outside the timed region
/// every 1000 tasks.
void BM_ContextEnqueueOnly(benchmark::State &state) {
  DeviceContext &context = cpuContext();
  int64_t queued = 0;
  for (auto _ : state) {
    if (!context.enqueueHostFunction(&noop, nullptr, nullptr))
      state.SkipWithError("enqueueHostFunction failed");
    if (++queued % 1000 == 0) {
      state.PauseTiming();
      (void)context.synchronize();
      state.ResumeTiming();
    }
  }
  (void)context.synchronize();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ContextEnqueueOnly)->UseRealTime();

void BM_ContextParallelTasks(benchmark::State &state) {
  DeviceContext &context = cpuContext();
  std::vector<void *> items(size_t(state.range(0)), nullptr);
  for (auto _ : state) {
    if (!context.enqueueParallelTasks(&noop, nullptr, items.data(), items.size()))
      state.SkipWithError("enqueueParallelTasks failed");
    if (!context.synchronize())
      state.SkipWithError("synchronize failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ContextParallelTasks)->Arg(1000)->UseRealTime();

void BM_BareExecutorTasks(benchmark::State &state) {
  CPUExecutor &executor = *bareDevice().executor;
  int64_t batch = state.range(0);
  std::atomic<int64_t> done{0};
  for (auto _ : state) {
    done.store(0, std::memory_order_relaxed);
    for (int64_t i = 0; i < batch; ++i)
      executor.enqueue(AsyncTask([&done] { done.fetch_add(1, std::memory_order_release); }));
    while (done.load(std::memory_order_acquire) != batch) {
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_BareExecutorTasks)->Arg(1000)->UseRealTime();

/// Bare tasks run one after another as the context's do: each one queues the
/// next.
void BM_BareExecutorTaskSequence(benchmark::State &state) {
  CPUExecutor &executor = *bareDevice().executor;
  int64_t batch = state.range(0);
  struct Step {
    CPUExecutor *executor;
    int64_t left;
    std::atomic<bool> *finished;
    void operator()() const {
      if (left == 1)
        finished->store(true, std::memory_order_release);
      else
        executor->enqueue(AsyncTask(Step{executor, left - 1, finished}));
    }
  };
  std::atomic<bool> finished{false};
  for (auto _ : state) {
    finished.store(false, std::memory_order_relaxed);
    executor.enqueue(AsyncTask(Step{&executor, batch, &finished}));
    while (!finished.load(std::memory_order_acquire)) {
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_BareExecutorTaskSequence)->Arg(1000)->UseRealTime();

//===----------------------------------------------------------------------===//
// Latency: one empty task, and the caller blocks until it has run.
//===----------------------------------------------------------------------===//

void BM_ContextTaskAndSynchronize(benchmark::State &state) {
  DeviceContext &context = cpuContext();
  for (auto _ : state) {
    if (!context.enqueueHostFunction(&noop, nullptr, nullptr))
      state.SkipWithError("enqueueHostFunction failed");
    if (!context.synchronize())
      state.SkipWithError("synchronize failed");
  }
}
BENCHMARK(BM_ContextTaskAndSynchronize)->UseRealTime();

void BM_ContextSynchronizeWithNothingQueued(benchmark::State &state) {
  DeviceContext &context = cpuContext();
  (void)context.synchronize();
  for (auto _ : state)
    if (!context.synchronize())
      state.SkipWithError("synchronize failed");
}
BENCHMARK(BM_ContextSynchronizeWithNothingQueued)->UseRealTime();

void BM_BareTaskAndAwait(benchmark::State &state) {
  CPUDevice &device = bareDevice();
  uint16_t chainType = getChainTypeIndex();
  for (auto _ : state) {
    AsyncValue *value = allocateConcreteValue(sizeof(AsyncValue), device.index, chainType, StateUnconstructed);
    value->addRef(); // the task's
    device.executor->enqueue(AsyncTask([value] {
      AsyncTask first;
      value->beginEmplace(&first);
      value->publishState(StateAvailable, &first);
    }));
    device.executor->await(&value, 1);
    value->release();
  }
}
BENCHMARK(BM_BareTaskAndAwait)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
