//===- test/fakes/gpu/FakeGpuStreams.cpp - Streams, events and graphs of the fakes -===//
#include "test/fakes/gpu/FakeGpuStreams.h"

namespace Q::Testing::FakeGpu {

//===-- WorkerStream ------------------------------------------------------===//

WorkerStream::WorkerStream() : worker([this] { run(); }) {}

// stop() leaves the thread unjoinable, so an owner that already called it gets no second join
// here. Destroying a std::thread that is still joinable would end the process.
WorkerStream::~WorkerStream() {
  if (worker.joinable())
    stop();
}

void WorkerStream::run() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    // Stopping alone does not end the loop: with work still queued the predicate holds and the
    // emptiness test below fails, so the rest runs first.
    changed.wait(lock, [&] { return stopping || !queue.empty(); });
    if (queue.empty())
      return; // stopping, and nothing is left
    StreamWork work = std::move(queue.front());
    queue.pop_front();
    // The work runs without the lock because it may block for long, for instance in waitWork;
    // callers can still enqueue or start a capture meanwhile.
    lock.unlock();
    work.run();
    lock.lock();
    // Counted only after the work has returned, so drain() cannot come back while its effects are
    // still pending.
    ++done;
    changed.notify_all();
  }
}

void WorkerStream::enqueue(StreamWork work) {
  std::lock_guard<std::mutex> lock(mutex);
  // Captured work is not counted in queued, so drain() does not wait for it.
  if (isCapturing) {
    captured.push_back(std::move(work));
    return;
  }
  queue.push_back(std::move(work));
  ++queued;
  // Worker and drain() callers share this condition variable; waking just one could pick a drainer
  // and leave the worker asleep.
  changed.notify_all();
}

void WorkerStream::drain() {
  std::unique_lock<std::mutex> lock(mutex);
  // An empty queue would not be enough: with three pieces queued and the third popped but running,
  // the queue is empty while done is 2 and queued is 3.
  changed.wait(lock, [&] { return done == queued; });
}

void WorkerStream::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    changed.notify_all();
  }
  // Joined outside the lock, since run() needs the mutex to finish.
  worker.join();
}

bool WorkerStream::beginCapture() {
  std::lock_guard<std::mutex> lock(mutex);
  if (isCapturing)
    return false;
  isCapturing = true;
  captured.clear();
  return true;
}

bool WorkerStream::endCapture(std::vector<StreamWork> &work) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!isCapturing)
    return false;
  isCapturing = false;
  work = std::move(captured);
  // A moved-from vector has unspecified contents, so it is emptied explicitly.
  captured.clear();
  return true;
}

bool WorkerStream::capturing() {
  std::lock_guard<std::mutex> lock(mutex);
  return isCapturing;
}

//===-- FakeEvent ---------------------------------------------------------===//

uint64_t FakeEvent::record() {
  std::lock_guard<std::mutex> lock(mutex);
  return ++recorded;
}

void FakeEvent::unrecord() {
  std::lock_guard<std::mutex> lock(mutex);
  --recorded;
}

uint64_t FakeEvent::lastRecord() {
  std::lock_guard<std::mutex> lock(mutex);
  return recorded;
}

// An event never recorded is ready: both counters are 0.
bool FakeEvent::ready() {
  std::lock_guard<std::mutex> lock(mutex);
  return completed >= recorded;
}

void FakeEvent::waitFor(uint64_t generation) {
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [&] { return completed >= generation; });
}

std::function<void()> FakeEvent::completeWork(std::shared_ptr<FakeEvent> event, uint64_t generation) {
  return [event = std::move(event), generation] {
    std::lock_guard<std::mutex> lock(event->mutex);
    // Completions may arrive out of order from different streams. If record 2 is reached before
    // record 1, completed stays 2 and the time stays that of record 2.
    if (event->completed < generation) {
      event->completed = generation;
      event->at = Clock::now();
    }
    event->changed.notify_all();
  };
}

std::function<void()> FakeEvent::waitWork(std::shared_ptr<FakeEvent> event) {
  // The number is fixed when the wait is queued: with 3 records now, a fourth made before the
  // stream gets here does not lengthen the wait.
  uint64_t generation = event->lastRecord();
  return [event = std::move(event), generation] { event->waitFor(generation); };
}

FakeEvent::Elapsed FakeEvent::elapsed(FakeEvent &from, FakeEvent &to, float &milliseconds) {
  if ((from.flags | to.flags) & DisableTiming)
    return Elapsed::Invalid;
  std::unique_lock<std::mutex> first(from.mutex), second;
  // For one event as both ends the mutex is already held, and std::mutex must not be locked twice
  // by a thread.
  if (&to != &from)
    second = std::unique_lock<std::mutex>(to.mutex);
  if (from.recorded == 0 || to.recorded == 0)
    return Elapsed::Invalid;
  if (from.completed < from.recorded || to.completed < to.recorded)
    return Elapsed::NotReady;
  milliseconds = std::chrono::duration<float, std::milli>(to.at - from.at).count();
  return Elapsed::Ok;
}

//===-- Graphs and waits --------------------------------------------------===//

std::vector<StreamWork> FakeGraph::instantiatedWork() const {
  if (dependencies.empty())
    return work;
  std::vector<StreamWork> ordered;
  for (size_t index : dependencyOrder(dependencies))
    ordered.push_back(work[index]);
  return ordered;
}

std::vector<std::string> FakeGraph::labels() const {
  std::vector<std::string> names;
  for (const StreamWork &piece : work)
    names.push_back(piece.label);
  return names;
}

std::function<void()> hostFunctionWork(void (*function)(void *), void *data, bool &(*inside)()) {
  return [function, data, inside] {
    // inside() is called when the work runs, not when it is built, so a per-thread flag would be
    // the one of the running thread.
    inside() = true;
    function(data);
    inside() = false;
  };
}

void waitForWord(const volatile uint64_t *word, const std::function<bool(uint64_t)> &met) {
  // A plain memory write notifies nobody, hence the polling.
  while (!met(__atomic_load_n(word, __ATOMIC_ACQUIRE)))
    std::this_thread::sleep_for(std::chrono::microseconds(50));
}

} // namespace Q::Testing::FakeGpu
