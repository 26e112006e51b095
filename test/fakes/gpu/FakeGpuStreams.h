//===- test/fakes/gpu/FakeGpuStreams.h - Streams, events and graphs of the fakes -*- C++ -*-===//
//
// The engine under the fake CUDA driver and the fake HIP runtime. A stream
// is a worker thread running its work in order, so work really happens after
// the call that queued it and synchronisation really waits; a capturing
// stream adds its work to a graph instead. An event counts its records and
// the records its streams have reached, and keeps the time of the last one;
// it is shared with the work that completes it, so a handle destroyed while
// a record is queued stays safe. A graph is work in capture order, or nodes
// with dependencies that instantiation orders. The vendor files keep only
// their entry points: handle tables, argument checks and status codes.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TEST_FAKES_GPU_FAKEGPUSTREAMS_H
#define XELRT_TEST_FAKES_GPU_FAKEGPUSTREAMS_H

#include "test/fakes/gpu/FakeGpuMachine.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Q::Testing::FakeGpu {

/// A stream's worker and its queue (or its capture).
class WorkerStream {
public:
  WorkerStream();
  /// Stops the worker if stop() was not called.
  ~WorkerStream();
  WorkerStream(const WorkerStream &) = delete;
  WorkerStream &operator=(const WorkerStream &) = delete;

  /// Queues \p work behind everything queued so far, or adds it to the
  /// capture while the stream captures.
  void enqueue(StreamWork work);
  /// Waits until the worker has run everything queued so far.
  void drain();
  /// Lets the queued work finish and ends the worker.
  void stop();

  /// Starts an empty capture; false when one is running.
  bool beginCapture();
  /// Ends the capture, handing over its work; false when none is running.
  bool endCapture(std::vector<StreamWork> &work);
  bool capturing();

private:
  void run();

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<StreamWork> queue;
  uint64_t queued = 0, done = 0;
  bool stopping = false;
  bool isCapturing = false;
  std::vector<StreamWork> captured;
  std::thread worker;
};

/// An event's records and completions.
class FakeEvent {
public:
  using Clock = std::chrono::steady_clock;
  /// The flag of an event that keeps no time.
  static constexpr unsigned DisableTiming = 2;

  FakeEvent(unsigned flags, int device) : flags(flags), device(device) {}

  /// A new record: its number, reached when completeWork runs.
  uint64_t record();
  /// Takes back the latest record, which could not be queued.
  void unrecord();
  /// The number of the latest record (0: never recorded).
  uint64_t lastRecord();
  /// Whether the streams have reached every record.
  bool ready();
  /// Waits until the streams have reached record \p generation.
  void waitFor(uint64_t generation);

  /// The stream work reaching record \p generation of \p event.
  static std::function<void()> completeWork(std::shared_ptr<FakeEvent> event, uint64_t generation);
  /// The stream work holding the stream until \p event reaches its latest
  /// record as of now.
  static std::function<void()> waitWork(std::shared_ptr<FakeEvent> event);

  enum class Elapsed { Ok, Invalid, NotReady };
  /// The time between the last completions of \p from and \p to: invalid
  /// unless both keep time and were recorded, not ready until both completed.
  /// One event may be both ends.
  static Elapsed elapsed(FakeEvent &from, FakeEvent &to, float &milliseconds);

  const unsigned flags;
  const int device;

private:
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t recorded = 0, completed = 0;
  Clock::time_point at{};
};

/// The events alive, by handle; each table is guarded by its API's lock.
template <typename Handle> class EventTable {
public:
  explicit EventTable(std::mutex &lock) : lock(lock) {}
  void add(Handle handle, std::shared_ptr<FakeEvent> event) {
    std::lock_guard<std::mutex> guard(lock);
    events[handle] = std::move(event);
  }
  /// The event of a live handle, or null.
  std::shared_ptr<FakeEvent> find(Handle handle) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = events.find(handle);
    return it == events.end() ? nullptr : it->second;
  }
  /// False for a handle that is not alive.
  bool erase(Handle handle) {
    std::lock_guard<std::mutex> guard(lock);
    return events.erase(handle) != 0;
  }

private:
  std::mutex &lock;
  std::map<Handle, std::shared_ptr<FakeEvent>> events;
};

/// A graph's work: captured in stream order, or added node by node (then
/// dependencies[i] lists the nodes work[i] depends on).
struct FakeGraph {
  std::vector<StreamWork> work;
  std::vector<std::vector<size_t>> dependencies;

  /// Whether nodes may be added: the graph was not captured.
  bool builtByNodes() const { return dependencies.size() == work.size(); }
  /// The work in the order an instantiation runs it: a captured graph's as
  /// captured, a built graph's by its dependencies (dependencyOrder).
  std::vector<StreamWork> instantiatedWork() const;
  /// The work's labels in order, as a dot dump names them.
  std::vector<std::string> labels() const;
};

/// An instantiated graph: its work, queued in order on each launch.
struct FakeGraphExec {
  std::vector<StreamWork> work;
};

/// The work of a host function: runs \p function(\p data) with the API's
/// "inside a host function" flag (\p inside) raised, so API calls from it
/// fail as the vendors' do.
std::function<void()> hostFunctionWork(void (*function)(void *), void *data, bool &(*inside)());

/// Holds the stream until \p met is true of the 64-bit word at \p word, read
/// with acquire order, polling every 50 microseconds.
void waitForWord(const volatile uint64_t *word, const std::function<bool(uint64_t)> &met);

} // namespace Q::Testing::FakeGpu

#endif
