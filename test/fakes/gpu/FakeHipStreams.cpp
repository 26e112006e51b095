//===- test/fakes/gpu/FakeHipStreams.cpp - Simulated HIP streams, events and graphs -===//
//
// Each stream runs its work in order on a worker thread of its own, so work
// really is asynchronous to the caller and synchronisation really waits.
// Events complete when the stream reaches them and keep the time they did;
// waits on events, on host values and host functions run on the stream too.
// A capturing stream adds its work to a graph instead of running it; an
// instantiated graph replays that work on the stream it is launched on, and
// its dot dump names the work in order. The streams, events and graphs are
// the engine of FakeGpuStreams.h; this file gives the runtime's entries over
// it: handle tables, argument checks and status codes.
//
//===----------------------------------------------------------------------===//
#include "test/fakes/gpu/FakeHipState.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace Fake = Q::Testing::FakeGpu;
using namespace Q::Testing::FakeGpu::Hip;

// A stream handle is a plain pointer to this object, so entries look a handle up in the streams
// set before they follow it. Most work then takes one path: the entry checks its arguments, builds
// a StreamOp and passes it to enqueue(), which hands it to the stream's worker.
struct Q::Driver::ihipStream_t : Fake::WorkerStream {
  // Fixed at creation from the caller's current device; synchronizeDevice() picks its streams by
  // it.
  int device = 0;
  int priority = 0;
};

struct Q::Driver::ihipGraph : Fake::FakeGraph {};

struct Q::Driver::hipGraphExec : Fake::FakeGraphExec {};

namespace {

// Guarded by runtimeMutex().
std::set<hipStream_t> streams;
// Built on runtimeMutex(), the lock that also guards the sets, so the entries call into the table
// without holding it. find() gives out a shared_ptr, which keeps an event's state alive for its
// holder even if the event is destroyed meanwhile.
Fake::EventTable<hipEvent_t> events(runtimeMutex());
// Owns its graphs through raw pointers: a graph is erased here under the lock first and deleted
// afterwards, so a handle found in the set is still alive while the lock is held.
std::set<hipGraph_t> graphs;
std::set<hipGraphExec_t> executables;
// Taken before runtimeMutex() wherever both are needed; the opposite order could deadlock.
std::mutex streamLifetimeMutex; // held while a stream is destroyed or waited for by a device sync

// A smaller number means a higher priority, so the "greatest" priority is the lower bound.
constexpr int LeastPriority = 0, GreatestPriority = -1;

// Compares the pointer only and never follows it, so stale and null handles can be asked about.
// The lock is released on return, so the answer holds for that moment only.
bool isStream(hipStream_t stream) {
  std::lock_guard<std::mutex> lock(runtimeMutex());
  return streams.count(stream) != 0;
}

hipError_t createStream(hipStream_t *stream, int priority) {
  if (!stream)
    return hipErrorInvalidValue;
  auto *created = new ihipStream_t;
  created->device = currentDevice();
  // Priorities out of range are clamped, not refused: 5 becomes 0 and -7 becomes -1.
  created->priority = std::min(LeastPriority, std::max(GreatestPriority, priority));
  {
    std::lock_guard<std::mutex> lock(runtimeMutex());
    streams.insert(created);
  }
  Fake::handleCreated("hip-stream");
  *stream = created;
  return hipSuccess;
}

/// The value at \p address meets the wait condition of \p flags (0: at
/// least, 1: equal, 2: and is not 0, 3: nor is not 0).
bool waitValueMet(uint64_t current, uint64_t value, unsigned flags, uint64_t mask) {
  // The mask applies to the memory word only, not to value. With mask 0xFF a word of 0x1234 is
  // compared as 0x34.
  current &= mask;
  switch (flags) {
  case 0:
    return current >= value;
  case 1:
    return current == value;
  case 2:
    // One shared bit is enough: 0b0110 meets 0b0010 but not 0b1001.
    return (current & value) != 0;
  default:
    // Met while some bit is clear in both words. If value has all bits set, the result is 0
    // whatever current holds, and the wait goes on. Only flag 3 arrives here, because the entry
    // rejects larger flags.
    return ~(current | value) != 0;
  }
}

} // namespace

namespace Q::Testing::FakeGpu::Hip {

// Each thread has a flag of its own, so marking one thread as inside a host function leaves the
// others unmarked. The reference lets the work built by hipLaunchHostFunc write to it.
bool &insideHostFunction() {
  thread_local bool inside = false;
  return inside;
}

// With a null stream the work runs on the calling thread and is finished on return, so a wait
// passed this way blocks the caller. Otherwise it is queued and success means only that it was
// accepted.
hipError_t enqueue(hipStream_t stream, StreamOp op) {
  if (!stream) {
    op.run();
    return hipSuccess;
  }
  if (!isStream(stream))
    return hipErrorInvalidHandle;
  stream->enqueue(std::move(op));
  return hipSuccess;
}

// Waits for the streams of one device in two steps: collect them under runtimeMutex(), then drain
// them without it. Draining under that lock would stall every entry that checks a handle until the
// streams were empty.
void synchronizeDevice(int device) {
  // hipStreamDestroy takes the same mutex, so none of the collected pointers can be deleted before
  // its drain() returns.
  std::lock_guard<std::mutex> alive(streamLifetimeMutex);
  std::vector<hipStream_t> ofDevice;
  {
    std::lock_guard<std::mutex> lock(runtimeMutex());
    for (hipStream_t stream : streams)
      if (stream->device == device)
        ofDevice.push_back(stream);
  }
  for (hipStream_t stream : ofDevice)
    stream->drain();
}

} // namespace Q::Testing::FakeGpu::Hip

//===-- Streams -----------------------------------------------------------===//

FAKE_EXPORT hipError_t hipStreamCreate(hipStream_t *stream) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  return createStream(stream, LeastPriority);
}

FAKE_EXPORT hipError_t hipStreamCreateWithPriority(hipStream_t *stream, unsigned flags, int priority) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  // Only bit 0 is accepted, so 0x1 passes and 0x2 fails; the flag has no effect on the stream
  // created.
  if (flags & ~0x1u)
    return hipErrorInvalidValue;
  return createStream(stream, priority);
}

FAKE_EXPORT hipError_t hipDeviceGetStreamPriorityRange(int *least, int *greatest) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  // Either pointer may be null, so a caller can ask for one bound alone.
  if (least)
    *least = LeastPriority;
  if (greatest)
    *greatest = GreatestPriority;
  return hipSuccess;
}

FAKE_EXPORT hipError_t hipStreamDestroy(hipStream_t stream) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  std::lock_guard<std::mutex> alive(streamLifetimeMutex);
  {
    std::lock_guard<std::mutex> lock(runtimeMutex());
    // The erase both checks the handle and retires it: a second destroy fails here, and enqueue()
    // refuses new work from now on. The inner lock ends before stop(), so other entries can go on
    // while the queue empties.
    if (!stream || !streams.erase(stream))
      return hipErrorInvalidHandle;
  }
  // The runtime lets queued work finish first.
  stream->stop();
  delete stream;
  Fake::handleDestroyed("hip-stream");
  return hipSuccess;
}

FAKE_EXPORT hipError_t hipStreamSynchronize(hipStream_t stream) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  // The null stream stands for the whole current device, so all of that device's streams are
  // waited for.
  if (!stream) {
    synchronizeDevice(currentDevice());
    return hipSuccess;
  }
  if (!isStream(stream))
    return hipErrorInvalidHandle;
  if (stream->capturing())
    return IllegalState; // synchronising a capturing stream ends the capture in the runtime
  stream->drain();
  return hipSuccess;
}

FAKE_EXPORT hipError_t hipLaunchHostFunc(hipStream_t stream, hipHostFn_t function, void *data) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  if (!function)
    return hipErrorInvalidValue;
  return enqueue(stream, StreamOp{"host function", Fake::hostFunctionWork(function, data, insideHostFunction)});
}

FAKE_EXPORT hipError_t hipStreamWaitValue64(hipStream_t stream, void *address, uint64_t value, unsigned flags,
                                            uint64_t mask) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  // Checked on the calling thread, since a failure found later on the worker could no longer be
  // returned. All eight bytes of the word must lie in host memory known to the fake.
  if (!address || flags > 3 || !isHostRange(reinterpret_cast<uintptr_t>(address), sizeof(uint64_t)))
    return hipErrorInvalidValue;
  // Other threads change the word during the wait; volatile keeps the compiler from reusing an
  // earlier read.
  auto *word = static_cast<volatile uint64_t *>(address);
  // The outer lambda copies its values because it may run after this entry has returned and its
  // parameters are gone.
  return enqueue(stream, StreamOp{"wait value", [word, value, flags, mask] {
                                    Fake::waitForWord(word, [&](uint64_t current) {
                                      return waitValueMet(current, value, flags, mask);
                                    });
                                  }});
}

//===-- Events ------------------------------------------------------------===//

FAKE_EXPORT hipError_t hipEventCreateWithFlags(hipEvent_t *event, unsigned flags) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  // Only the three low flag bits are accepted: 0x7 passes, 0x8 is refused.
  if (!event || (flags & ~0x7u))
    return hipErrorInvalidValue;
  auto state = std::make_shared<Fake::FakeEvent>(flags, currentDevice());
  // The handle is the state's address: unique while the event lives.
  auto handle = reinterpret_cast<hipEvent_t>(state.get());
  // The handle has to be taken before this move, which leaves state null.
  events.add(handle, std::move(state));
  Fake::handleCreated("hip-event");
  *event = handle;
  return hipSuccess;
}

FAKE_EXPORT hipError_t hipEventDestroy(hipEvent_t event) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  // Removes the table's reference only; a thread already waiting in hipEventSynchronize holds its
  // own and can finish.
  if (!events.erase(event))
    return hipErrorInvalidHandle;
  Fake::handleDestroyed("hip-event");
  return hipSuccess;
}

FAKE_EXPORT hipError_t hipEventRecord(hipEvent_t event, hipStream_t stream) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  std::shared_ptr<Fake::FakeEvent> state = events.find(event);
  if (!state)
    return hipErrorInvalidHandle;
  if (stream && !isStream(stream))
    return hipErrorInvalidHandle;
  // The record number is taken on the calling thread, after the checks, so a bad stream handle
  // does not start a new record. The queued work gets the number to complete exactly this record,
  // even if the event is recorded again before the stream reaches it.
  uint64_t record = state->record();
  return enqueue(stream, StreamOp{"event record", Fake::FakeEvent::completeWork(state, record)});
}

FAKE_EXPORT hipError_t hipEventQuery(hipEvent_t event) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  std::shared_ptr<Fake::FakeEvent> state = events.find(event);
  if (!state)
    return hipErrorInvalidHandle;
  // Never waits: work that has not been reached yet gives hipErrorNotReady, which is an answer and
  // not a failure.
  return state->ready() ? hipSuccess : hipErrorNotReady;
}

FAKE_EXPORT hipError_t hipEventSynchronize(hipEvent_t event) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  std::shared_ptr<Fake::FakeEvent> state = events.find(event);
  if (!state)
    return hipErrorInvalidHandle;
  // The record to wait for is read once, at the call, so recording the event again later does not
  // change which one is awaited.
  state->waitFor(state->lastRecord());
  return hipSuccess;
}

FAKE_EXPORT hipError_t hipEventElapsedTime(float *milliseconds, hipEvent_t start, hipEvent_t end) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  std::shared_ptr<Fake::FakeEvent> first = events.find(start), last = events.find(end);
  // A null result pointer gets the same status as an unknown event.
  if (!milliseconds || !first || !last)
    return hipErrorInvalidHandle;
  switch (Fake::FakeEvent::elapsed(*first, *last, *milliseconds)) {
  case Fake::FakeEvent::Elapsed::Invalid:
    return hipErrorInvalidHandle;
  case Fake::FakeEvent::Elapsed::NotReady:
    return hipErrorNotReady;
  case Fake::FakeEvent::Elapsed::Ok:
    break;
  }
  return hipSuccess;
}

FAKE_EXPORT hipError_t hipStreamWaitEvent(hipStream_t stream, hipEvent_t event, unsigned flags) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  std::shared_ptr<Fake::FakeEvent> state = events.find(event);
  // An unknown event takes precedence: if both the event and the flags are wrong, the status is
  // hipErrorInvalidHandle.
  if (!state || flags != 0)
    return state ? hipErrorInvalidValue : hipErrorInvalidHandle;
  return enqueue(stream, StreamOp{"event wait", Fake::FakeEvent::waitWork(state)});
}

//===-- Capture and graphs ------------------------------------------------===//

FAKE_EXPORT hipError_t hipStreamBeginCapture(hipStream_t stream, hipStreamCaptureMode mode) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  // The null stream cannot capture, as it has no object to hold the work. The mode must be 0 to 2
  // but does not change how the capture runs.
  if (!stream || !isStream(stream) || static_cast<int>(mode) < 0 || static_cast<int>(mode) > 2)
    return hipErrorInvalidValue;
  return stream->beginCapture() ? hipSuccess : IllegalState;
}

FAKE_EXPORT hipError_t hipStreamEndCapture(hipStream_t stream, hipGraph_t *graph) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  if (!graph || !stream || !isStream(stream))
    return hipErrorInvalidValue;
  // Allocated before the capture ends because endCapture() fills its work list in place. If that
  // fails, the graph is deleted and the caller's pointer stays untouched.
  auto *captured = new ihipGraph;
  if (!stream->endCapture(captured->work)) {
    delete captured;
    return IllegalState;
  }
  {
    // The graph enters the set only when its work is complete, so no other entry can find it half
    // filled.
    std::lock_guard<std::mutex> lock(runtimeMutex());
    graphs.insert(captured);
  }
  Fake::handleCreated("hip-graph");
  *graph = captured;
  return hipSuccess;
}

FAKE_EXPORT hipError_t hipStreamIsCapturing(hipStream_t stream, hipStreamCaptureStatus *status) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  if (!status || (stream && !isStream(stream)))
    return hipErrorInvalidValue;
  // Work on the null stream runs at once, so its status is always 0, not capturing.
  if (!stream) {
    *status = static_cast<hipStreamCaptureStatus>(0);
    return hipSuccess;
  }
  *status = static_cast<hipStreamCaptureStatus>(stream->capturing() ? 1 : 0);
  return hipSuccess;
}

FAKE_EXPORT hipError_t hipGraphCreate(hipGraph_t *graph, unsigned flags) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  if (!graph || flags)
    return hipErrorInvalidValue;
  auto *created = new ihipGraph;
  {
    std::lock_guard<std::mutex> lock(runtimeMutex());
    graphs.insert(created);
  }
  Fake::handleCreated("hip-graph");
  *graph = created;
  return hipSuccess;
}

namespace {
/// Adds \p op to \p graph after checking its dependencies; nodes run in the
/// order they were added, which every dependency order allows.
hipError_t addNode(hipGraphNode_t *node, hipGraph_t graph, const hipGraphNode_t *dependencies, size_t count,
                   StreamOp op) {
  if (!node || (count && !dependencies))
    return hipErrorInvalidValue;
  // Held to the end, because the node count is checked and both lists grow in one step; a node
  // added in between would change the handle given out.
  std::lock_guard<std::mutex> lock(runtimeMutex());
  if (!graphs.count(graph))
    return hipErrorInvalidValue;
  std::vector<size_t> after;
  for (size_t i = 0; i < count; ++i) {
    // A node handle is the node's 1-based position, not a pointer. In a graph of two nodes,
    // handles 1 and 2 are valid and are stored as 0 and 1, while null and 3 are refused. A
    // dependency can therefore only name an earlier node, and cycles cannot arise.
    uintptr_t index = reinterpret_cast<uintptr_t>(dependencies[i]);
    if (index == 0 || index > graph->work.size())
      return hipErrorInvalidValue;
    after.push_back(index - 1);
  }
  if (!graph->builtByNodes())
    return hipErrorInvalidValue; // a captured graph
  // Both lists grow together, one entry per node at the same index. Every check comes before this
  // point, so a refused node leaves the graph unchanged.
  graph->dependencies.push_back(std::move(after));
  graph->work.push_back(std::move(op));
  *node = reinterpret_cast<hipGraphNode_t>(static_cast<uintptr_t>(graph->work.size()));
  return hipSuccess;
}
} // namespace

FAKE_EXPORT hipError_t hipGraphAddEmptyNode(hipGraphNode_t *node, hipGraph_t graph, const hipGraphNode_t *dependencies,
                                            size_t count) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  // Does nothing when run, but has a handle, so several dependencies can be joined in one node.
  return addNode(node, graph, dependencies, count, StreamOp{"empty", [] {}});
}

FAKE_EXPORT hipError_t hipGraphAddKernelNode(hipGraphNode_t *node, hipGraph_t graph, const hipGraphNode_t *dependencies,
                                             size_t count, const hipKernelNodeParams *parameters) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  // Kernel arguments are taken through kernelParams only; the packed form in extra is refused.
  if (!parameters || parameters->extra)
    return hipErrorInvalidValue;
  StreamOp op;
  // The launch is checked and built before the graph is touched, so bad parameters add no node.
  if (hipError_t status = makeLaunch(static_cast<hipFunction_t>(parameters->func), parameters->gridDim,
                                     parameters->blockDim, parameters->sharedMemBytes, parameters->kernelParams, op);
      status != hipSuccess)
    return status;
  return addNode(node, graph, dependencies, count, std::move(op));
}

FAKE_EXPORT hipError_t hipGraphAddMemcpyNode1D(hipGraphNode_t *node, hipGraph_t graph,
                                               const hipGraphNode_t *dependencies, size_t count, void *destination,
                                               const void *source, size_t size, hipMemcpyKind kind) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  // 1 host to device, 2 device to host, 3 device to device, 4 either.
  int k = static_cast<int>(kind);
  if (k < 1 || k > 4)
    return hipErrorInvalidValue;
  StreamOp op;
  // The two conditions say whether the source and the destination are device memory: kind 1 gives
  // false and true, 2 true and false, 3 both true. Kind 4 claims neither.
  if (hipError_t status = makeCopy(destination, source, size, k == 2 || k == 3, k == 1 || k == 3, op);
      status != hipSuccess)
    return status;
  return addNode(node, graph, dependencies, count, std::move(op));
}

FAKE_EXPORT hipError_t hipGraphAddMemsetNode(hipGraphNode_t *node, hipGraph_t graph, const hipGraphNode_t *dependencies,
                                             size_t count, const hipMemsetParams *fill) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  if (!fill || fill->height != 1)
    return hipErrorInvalidValue; // one row: the library's fills are one-dimensional
  StreamOp op;
  if (hipError_t status = makeFill(fill->dst, fill->value, fill->elementSize, fill->width, op); status != hipSuccess)
    return status;
  return addNode(node, graph, dependencies, count, std::move(op));
}

FAKE_EXPORT hipError_t hipGraphDestroy(hipGraph_t graph) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  {
    std::lock_guard<std::mutex> lock(runtimeMutex());
    // Executables made from this graph have work lists of their own and stay in their set.
    if (!graphs.erase(graph))
      return hipErrorInvalidValue;
  }
  delete graph;
  Fake::handleDestroyed("hip-graph");
  return hipSuccess;
}

namespace {
hipError_t instantiate(hipGraphExec_t *exec, hipGraph_t graph) {
  if (!exec)
    return hipErrorInvalidValue;
  auto *created = new hipGraphExec;
  {
    std::lock_guard<std::mutex> lock(runtimeMutex());
    // An unknown graph is found only after the allocation, so the new object must be freed here.
    if (!graphs.count(graph)) {
      delete created;
      return hipErrorInvalidValue;
    }
    // Read under the lock, so addNode() cannot grow the graph meanwhile; nodes added later do not
    // reach this executable.
    created->work = graph->instantiatedWork();
    executables.insert(created);
  }
  Fake::handleCreated("hip-graph-exec");
  *exec = created;
  return hipSuccess;
}
} // namespace

FAKE_EXPORT hipError_t hipGraphInstantiateWithFlags(hipGraphExec_t *exec, hipGraph_t graph, unsigned long long flags) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  if (flags & ~0x1ull)
    return hipErrorInvalidValue;
  return instantiate(exec, graph);
}

FAKE_EXPORT hipError_t hipGraphExecDestroy(hipGraphExec_t exec) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  {
    std::lock_guard<std::mutex> lock(runtimeMutex());
    if (!executables.erase(exec))
      return hipErrorInvalidValue;
  }
  delete exec;
  Fake::handleDestroyed("hip-graph-exec");
  return hipSuccess;
}

FAKE_EXPORT hipError_t hipGraphLaunch(hipGraphExec_t exec, hipStream_t stream) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  // A copy of the executable's work, so the same executable can be launched again or destroyed
  // while this replay is still queued.
  std::vector<StreamOp> ops;
  {
    std::lock_guard<std::mutex> lock(runtimeMutex());
    if (!executables.count(exec))
      return hipErrorInvalidValue;
    // In fast mode the executable's handle is still checked, but nothing is queued.
    if (Fake::fastMode())
      return hipSuccess;
    ops = exec->work;
  }
  // Runs after the lock is released, because enqueue() locks runtimeMutex() again through
  // isStream() and would deadlock. Queueing one by one keeps the graph's order on the stream.
  for (StreamOp &op : ops)
    if (hipError_t status = enqueue(stream, std::move(op)); status != hipSuccess)
      return status;
  return hipSuccess;
}

FAKE_EXPORT hipError_t hipGraphDebugDotPrint(hipGraph_t graph, const char *path, unsigned) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  std::vector<std::string> labels;
  {
    std::lock_guard<std::mutex> lock(runtimeMutex());
    if (!path || !graphs.count(graph))
      return hipErrorInvalidValue;
    // The labels are copied out so that the file is written without holding the lock.
    labels = graph->labels();
  }
  return Fake::writeGraphDot(path, "hip_graph", labels) ? hipSuccess : hipErrorInvalidValue;
}
