//===- platform/corvel/ThreadPoolExecutor.cpp - A CPU device's workers ----===//
#include "platform/corvel/ThreadPoolExecutor.h"

#include "platform/corvel/CorvelRuntime.h"
#include "platform/corvel/Profiler.h"
#include "runtime/AsyncValue.h"
#include "runtime/Support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <linux/futex.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Q::Corvel {

namespace {
// A parked worker sleeps on its own word: waking it is one system call, and
// only the worker meant is woken.
void futexWait(std::atomic<uint32_t> &word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void futexWake(std::atomic<uint32_t> &word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
} // namespace

/// Where a sleeping worker waits: its own futex word, set when it is woken,
/// and the task an enqueuer handed it directly, so the woken worker runs it
/// without taking the executor's mutex again.
struct alignas(64) WorkerParking {
  std::atomic<uint32_t> woken{0};
  AsyncTask handoff; // written under the mutex before woken is set
  bool hasHandoff = false;
};

struct ExecutorState {
  std::mutex mutex;
  std::condition_variable progress; // threads blocked in await()
  std::deque<AsyncTask> shared;
  std::vector<std::deque<AsyncTask>> perWorker;
  std::unique_ptr<WorkerParking[]> parking;
  std::vector<int> sleeping; // mutex held; workers parked and not yet woken
  std::atomic<size_t> queued{0};
  std::atomic<int> awaiters{0};
  int spinners = 0; // mutex held
  // Written under the mutex; spinning workers read it without.
  std::atomic<bool> stopping{false};
  std::chrono::nanoseconds busyWait{0};
  uint8_t deviceIndex = NoCPUDevice;
  bool profiling = false;

  /// Takes \p worker off the sleeping list; false when it is not on it.
  /// Mutex held; the caller then wakes it with wake().
  bool unparkLocked(int worker) {
    auto found = std::find(sleeping.begin(), sleeping.end(), worker);
    if (found == sleeping.end())
      return false;
    sleeping.erase(found);
    return true;
  }

  /// Wakes a worker taken off the sleeping list; mutex not needed.
  void wake(int worker) {
    WorkerParking &p = parking[size_t(worker)];
    p.woken.store(1, std::memory_order_release);
    futexWake(p.woken);
  }

  /// Pops the next task for \p worker (its own queue first); mutex held.
  bool popLocked(int worker, AsyncTask &out) {
    std::deque<AsyncTask> *queue = nullptr;
    if (worker >= 0 && !perWorker[worker].empty())
      queue = &perWorker[worker];
    else if (!shared.empty())
      queue = &shared;
    if (!queue)
      return false;
    out = std::move(queue->front());
    queue->pop_front();
    queued.fetch_sub(1);
    return true;
  }

  void runTask(AsyncTask &task) {
    if (profiling) {
      Profiling::recordSample("queued tasks", queued.load(std::memory_order_relaxed));
      Profiling::ScopedEvent event("task");
      task.runAndReset();
    } else {
      task.runAndReset();
    }
    if (awaiters.load() > 0) {
      std::lock_guard<std::mutex> lock(mutex);
      progress.notify_all();
    }
  }
};

namespace {
thread_local ExecutorState *workerState = nullptr;

/// The configured spin, saturated at a century: a deadline of now plus that
/// cannot overflow the clock, however large the setting.
std::chrono::nanoseconds busyWaitFor(int64_t micros) {
  constexpr int64_t Century = int64_t(100) * 365 * 24 * 3600 * 1000000;
  return std::chrono::microseconds(std::clamp<int64_t>(micros, 0, Century));
}
thread_local int workerIndex = -1;

void nameThread(const std::string &prefix, int index, bool pin) {
  std::string name = prefix + " " + std::to_string(index);
  name.resize(std::min<size_t>(name.size(), 15)); // the kernel's limit
  pthread_setname_np(pthread_self(), name.c_str());
  if (pin) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(unsigned(index) % std::max(1u, std::thread::hardware_concurrency()), &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  }
}

void workerLoop(std::shared_ptr<ExecutorState> state, int index) {
  workerState = state.get();
  workerIndex = index;
  *Globals::getCurrentCPUDeviceInTLS() = state->deviceIndex;
  for (;;) {
    AsyncTask task;
    {
      std::unique_lock<std::mutex> lock(state->mutex);
      bool spun = false;
      while (!state->popLocked(index, task)) {
        if (state->stopping)
          return;
        if (!spun && state->busyWait.count() > 0) {
          // Spin before sleeping: a task handed over soon after is picked up
          // without a wake-up. While anyone spins, enqueuers wake nobody.
          spun = true;
          ++state->spinners;
          lock.unlock();
          auto deadline = std::chrono::steady_clock::now() + state->busyWait;
          while (state->queued.load(std::memory_order_relaxed) == 0 &&
                 !state->stopping.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline)
            cpuRelax();
          lock.lock();
          --state->spinners;
          continue;
        }
        // Park. An enqueuer takes this worker off the list before it wakes
        // it, so each wake-up is meant for one worker and none is lost.
        WorkerParking &parking = state->parking[size_t(index)];
        parking.woken.store(0, std::memory_order_relaxed);
        state->sleeping.push_back(index);
        lock.unlock();
        while (parking.woken.load(std::memory_order_acquire) == 0)
          futexWait(parking.woken, 0);
        spun = false;
        if (parking.hasHandoff) {
          // Handed over with the wake-up: run it without the mutex.
          task = std::move(parking.handoff);
          parking.hasHandoff = false;
          state->queued.fetch_sub(1);
          break;
        }
        lock.lock();
      }
    }
    state->runTask(task);
  }
}
} // namespace

ThreadPoolExecutor::ThreadPoolExecutor(const CPUDeviceOptions &options, uint8_t deviceIndex)
    : state(std::make_shared<ExecutorState>()) {
  unsigned count =
      options.numWorkers ? unsigned(options.numWorkers) : std::max(1u, std::thread::hardware_concurrency());
  workerCount = int(count);
  state->perWorker.resize(count);
  state->parking = std::make_unique<WorkerParking[]>(count);
  state->sleeping.reserve(count);
  state->busyWait = busyWaitFor(options.busyWaitMicros);
  state->deviceIndex = deviceIndex;
  state->profiling = !options.profileFileName.empty();
  std::string prefix = options.threadNamePrefix.empty() ? std::string("cpu") : options.threadNamePrefix;
  bool pin = options.enableAffinity != 0;
  threads.reserve(count);
  for (unsigned i = 0; i < count; ++i)
    threads.emplace_back([s = state, i, prefix, pin] {
      nameThread(prefix, int(i), pin);
      workerLoop(s, int(i));
    });
}

ThreadPoolExecutor::~ThreadPoolExecutor() { stop(); }

void ThreadPoolExecutor::enqueueOnWorker(AsyncTask &&task, int worker) {
  ExecutorState &s = *state;
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.stopping.load(std::memory_order_relaxed)) {
    // Dropped unrun; its destructor releases what it holds, outside the lock.
    AsyncTask dropped = std::move(task);
    lock.unlock();
    return;
  }
  // A spinning worker takes a shared task without a wake-up. Otherwise a
  // sleeping worker is woken for a shared task, which is handed straight to
  // it unless older ones wait first; a targeted task wakes its own worker
  // only.
  int woken = -1;
  if (worker < 0) {
    if (s.spinners == 0 && !s.sleeping.empty()) {
      woken = s.sleeping.back(); // the latest to park: the warmest
      s.sleeping.pop_back();
    }
    if (woken >= 0 && s.shared.empty()) {
      WorkerParking &parking = s.parking[size_t(woken)];
      parking.handoff = std::move(task);
      parking.hasHandoff = true;
    } else {
      s.shared.push_back(std::move(task));
    }
  } else {
    int target = int(size_t(worker) % s.perWorker.size());
    s.perWorker[size_t(target)].push_back(std::move(task));
    if (s.unparkLocked(target))
      woken = target;
  }
  s.queued.fetch_add(1);
  if (woken < 0)
    return;
  // The task just queued may drop its device's last reference and a worker
  // tear the executor down before the wake-up below: it goes through a
  // reference of its own, taken while the executor is certainly alive.
  std::shared_ptr<ExecutorState> signalled = state;
  lock.unlock(); // the woken worker should not find the mutex still held
  signalled->wake(woken);
}

static bool allReady(AsyncValue *const *values, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (values[i] && !values[i]->isReady())
      return false;
  return true;
}

void ThreadPoolExecutor::await(AsyncValue *const *values, size_t count) {
  ExecutorState &s = *state;
  if (workerState == &s) {
    // On one of our own workers: help with the queue instead of blocking
    // it, or the values could wait for the very worker that waits for them.
    while (!allReady(values, count)) {
      AsyncTask task;
      bool got;
      {
        std::lock_guard<std::mutex> lock(s.mutex);
        got = s.popLocked(workerIndex, task);
      }
      if (got)
        s.runTask(task);
      else
        sched_yield();
    }
    return;
  }
  // Values published by our workers wake us through the progress signal; a
  // value published elsewhere is seen on the next timed recheck.
  s.awaiters.fetch_add(1);
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    auto timeout = std::chrono::microseconds(50);
    while (!allReady(values, count)) {
      s.progress.wait_for(lock, timeout);
      timeout = std::min(timeout * 2, std::chrono::microseconds(2000));
    }
  }
  s.awaiters.fetch_sub(1);
}

bool ThreadPoolExecutor::isWorkerThread() const { return workerState == state.get(); }

int ThreadPoolExecutor::currentWorkerIndex() const { return isWorkerThread() ? workerIndex : -1; }

size_t ThreadPoolExecutor::pendingTaskCount() const { return state->queued.load(); }

void ThreadPoolExecutor::stop() {
  if (stopped)
    return;
  stopped = true;
  std::deque<AsyncTask> leftover;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->stopping.store(true, std::memory_order_relaxed);
    leftover.swap(state->shared);
    for (auto &queue : state->perWorker) {
      for (auto &task : queue)
        leftover.push_back(std::move(task));
      queue.clear();
    }
    // A task handed to a woken worker is still counted until it runs.
    state->queued.fetch_sub(leftover.size());
    for (int worker : state->sleeping)
      state->wake(worker);
    state->sleeping.clear();
    state->progress.notify_all();
  }
  for (std::thread &thread : threads) {
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach(); // the teardown runs on this worker: it exits on return
    else
      thread.join();
  }
  threads.clear();
  // What was handed over before the stop still runs, once, here: a waiter
  // dropped unrun would leave whatever depends on it waiting for ever.
  for (AsyncTask &task : leftover)
    task.runAndReset();
}

} // namespace Q::Corvel
