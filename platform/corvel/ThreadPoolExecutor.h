//===- platform/corvel/ThreadPoolExecutor.h - A CPU device's workers -*- C++ -*-===//
#ifndef XELRT_PLATFORM_CORVEL_THREADPOOLEXECUTOR_H
#define XELRT_PLATFORM_CORVEL_THREADPOOLEXECUTOR_H

#include "runtime/CPUDevice.h"

#include <memory>
#include <thread>
#include <vector>

namespace Q::Corvel {

struct ExecutorState;

/// A fixed pool of workers with one shared queue and one queue per worker.
/// Idle workers spin for the configured busy-wait time before sleeping.
/// Workers share the queues through a counted state, so a worker that is
/// still finishing a task after stop() (for example the one tearing its own
/// device down) never touches freed memory.
class ThreadPoolExecutor final : public CPUExecutor {
public:
  ThreadPoolExecutor(const CPUDeviceOptions &options, uint8_t deviceIndex);
  ~ThreadPoolExecutor() override;

  void enqueueOnWorker(AsyncTask &&task, int worker) override;
  void enqueue(AsyncTask &&task) override { enqueueOnWorker(std::move(task), -1); }
  void await(AsyncValue *const *values, size_t count) override;
  int numWorkers() const override { return workerCount; }
  bool isWorkerThread() const override;
  int currentWorkerIndex() const override;
  size_t pendingTaskCount() const override;
  void stop() override;

private:
  std::shared_ptr<ExecutorState> state;
  std::vector<std::thread> threads;
  int workerCount = 0;
  bool stopped = false;
};

} // namespace Q::Corvel

#endif
