//===- test/fakes/gpu/FakeCudaStreams.cpp - Simulated CUDA streams and events -===//
//
// Each stream is a worker thread running its queue in order, so work really
// happens after the call that queued it: a copy lands later, an event
// completes when the worker reaches it, a host function runs on the worker,
// and a wait on a host value holds everything behind it until the word is
// written. Events are shared with the work that records them, so destroying
// a handle while its record is queued is safe (the handle itself is dead at
// once, as the driver's is). A capturing stream adds its work to a graph
// instead of running it; an executable graph queues that work, in order, on
// the stream it is launched on. The streams, events and graphs are the
// engine of FakeGpuStreams.h; this file gives the driver's entries over it:
// handle tables, argument checks and status codes.
//
//===----------------------------------------------------------------------===//
#include "test/fakes/gpu/FakeCudaState.h"
#include "test/fakes/gpu/FakeGpuStreams.h"

#include <map>
#include <memory>
#include <set>

namespace Fake = Q::Testing::FakeGpu;
using namespace Q::Testing::FakeGpu::Cuda;

// The handle given to callers is the address of this object, so it stays good only while the
// stream table owns it. The device is fixed at creation, and enqueueOnStream refuses work when the
// caller's current device differs.
struct Q::Driver::CUstream_st : Fake::WorkerStream {
  CUdevice device = -1;
  unsigned flags = 0;
  int priority = 0;
};

// Holds its own work list, filled at instantiation. A launch reads that list and never looks the
// source graph's handle up again.
struct Q::Driver::CUgraphExec_st : Fake::FakeGraphExec {};

/// The handle of an event; its state lives in the event table.
struct Q::Driver::CUevent_st {
  unsigned flags = 0;
  CUdevice device = -1;
};

namespace {

// Never destroyed: streams still alive at exit keep their worker threads,
// and exit handlers may still call the driver.
std::map<CUstream, std::unique_ptr<CUstream_st>> &streams = *new std::map<CUstream, std::unique_ptr<CUstream_st>>;
// The table is given driverMutex() itself, and the entries below call add, find and erase without
// holding that lock. Keep it so, since a std::mutex must not be locked twice by one thread.
Fake::EventTable<CUevent> &events = *new Fake::EventTable<CUevent>(driverMutex());
// Membership is the validity test for a graph handle: it is looked up by address before anything
// dereferences it. The set does not own the graphs; cuGraphDestroy deletes them.
std::set<CUgraph> &graphs = *new std::set<CUgraph>;
std::set<CUgraphExec> &executables = *new std::set<CUgraphExec>;

// The caller must hold driverMutex(). An unknown, destroyed or null handle gives null without
// being dereferenced, and the result may dangle once the lock is released and another thread
// destroys the stream.
CUstream_st *liveStream(CUstream stream) {
  auto it = streams.find(stream);
  return it == streams.end() ? nullptr : it->second.get();
}

// Shared by both create entries, which have already checked for a current context. Only flags 0
// and 1 pass: 2 & ~1 is 2, so it is refused.
CUresult createStream(CUstream *stream, unsigned flags, int priority) {
  if (!stream || (flags & ~1u))
    return CUDA_ERROR_INVALID_VALUE;
  auto state = std::make_unique<CUstream_st>();
  state->device = deviceOfContext(currentContext());
  state->flags = flags;
  // Out-of-range priorities are clamped, not refused: -9 becomes -5, 3 becomes 0 and -2 stays. The
  // bounds must match what cuCtxGetStreamPriorityRange reports.
  state->priority = priority < -5 ? -5 : priority > 0 ? 0 : priority;
  CUstream_st *raw = state.get();
  {
    std::lock_guard<std::mutex> lock(driverMutex());
    streams[raw] = std::move(state);
  }
  Fake::handleCreated("cuda-stream");
  *stream = raw;
  return CUDA_SUCCESS;
}

} // namespace

namespace Q::Testing::FakeGpu::Cuda {
std::set<CUgraph> &liveGraphs() { return graphs; }

// Must be called without driverMutex() held, as it takes the lock itself. A null stream runs the
// work before any lock or device check, so that work may block the caller. Otherwise the lock
// covers both the lookup and the enqueue, so cuStreamDestroy cannot remove the stream between
// them.
CUresult enqueueOnStream(CUstream stream, std::function<void()> work, const char *label) {
  if (!stream) {
    work();
    return CUDA_SUCCESS;
  }
  CUdevice device = deviceOfContext(currentContext());
  std::lock_guard<std::mutex> lock(driverMutex());
  CUstream_st *state = liveStream(stream);
  if (!state)
    return CUDA_ERROR_INVALID_HANDLE;
  // Devices are compared, not contexts, so a stream stays usable from another context on the same
  // device.
  if (state->device != device)
    return CUDA_ERROR_INVALID_CONTEXT;
  state->enqueue(Fake::StreamWork{label, std::move(work)});
  return CUDA_SUCCESS;
}
} // namespace Q::Testing::FakeGpu::Cuda

// A smaller number means a higher priority, hence the greatest is -5 and the least is 0. Either
// pointer may be null when the caller wants just one bound.
FAKE_EXPORT CUresult cuCtxGetStreamPriorityRange(int *least, int *greatest) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  if (least)
    *least = 0;
  if (greatest)
    *greatest = -5;
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuStreamCreate(CUstream *stream, unsigned flags) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  return createStream(stream, flags, 0);
}

FAKE_EXPORT CUresult cuStreamCreateWithPriority(CUstream *stream, unsigned flags, int priority) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  return createStream(stream, flags, priority);
}

FAKE_EXPORT CUresult cuStreamDestroy(CUstream stream) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  // Ownership leaves the table under the lock, but stop() runs after it is released. Queued work
  // may be waiting for something another thread has yet to do through the driver, which would hang
  // if the lock were still held.
  std::unique_ptr<CUstream_st> state;
  {
    std::lock_guard<std::mutex> lock(driverMutex());
    auto it = streams.find(stream);
    if (it == streams.end())
      return CUDA_ERROR_INVALID_HANDLE;
    state = std::move(it->second);
    streams.erase(it);
  }
  // The driver finishes the queued work after the handle is gone.
  state->stop();
  Fake::handleDestroyed("cuda-stream");
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuStreamSynchronize(CUstream stream) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  // Work on the null stream runs inside enqueueOnStream, so nothing is left to wait for here.
  if (!stream)
    return CUDA_SUCCESS;
  CUstream_st *state;
  {
    std::lock_guard<std::mutex> lock(driverMutex());
    state = liveStream(stream);
    if (!state)
      return CUDA_ERROR_INVALID_HANDLE;
  }
  // Destroying a stream another thread is synchronising is the caller's
  // race, as it is with the driver.
  state->drain();
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuStreamIsCapturing(CUstream stream, CUstreamCaptureStatus *status) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  if (!status)
    return CUDA_ERROR_INVALID_VALUE;
  std::lock_guard<std::mutex> lock(driverMutex());
  // A null stream is valid here and reports 0, not capturing, while a non-null handle must be
  // live.
  CUstream_st *state = stream ? liveStream(stream) : nullptr;
  if (stream && !state)
    return CUDA_ERROR_INVALID_HANDLE;
  *status = static_cast<CUstreamCaptureStatus>(state && state->capturing() ? 1 : 0);
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuStreamBeginCapture_v2(CUstream stream, CUstreamCaptureMode mode) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  // Modes 0 to 2 are accepted and have no further effect on the capture. A null stream fails below
  // as an invalid handle, because it is never in the stream table.
  if (mode > 2)
    return CUDA_ERROR_INVALID_VALUE;
  std::lock_guard<std::mutex> lock(driverMutex());
  CUstream_st *state = liveStream(stream);
  if (!state)
    return CUDA_ERROR_INVALID_HANDLE;
  return state->beginCapture() ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

FAKE_EXPORT CUresult cuStreamEndCapture(CUstream stream, CUgraph *graph) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  if (!graph)
    return CUDA_ERROR_INVALID_VALUE;
  // Built before the lock and owned by the unique_ptr until release(), so a failed endCapture
  // frees it and leaves the caller's output untouched.
  auto made = std::make_unique<CUgraph_st>();
  {
    std::lock_guard<std::mutex> lock(driverMutex());
    CUstream_st *state = liveStream(stream);
    if (!state || !state->endCapture(made->work))
      return CUDA_ERROR_INVALID_HANDLE;
    graphs.insert(made.get());
  }
  Fake::handleCreated("cuda-graph");
  *graph = made.release();
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuGraphDestroy(CUgraph graph) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_INIT();
  {
    std::lock_guard<std::mutex> lock(driverMutex());
    // The erase both checks the handle and claims it: if two threads destroy the same graph, one
    // erases it and deletes, and the other gets an error. No current context is needed.
    if (!graphs.erase(graph))
      return CUDA_ERROR_INVALID_VALUE;
  }
  delete graph;
  Fake::handleDestroyed("cuda-graph");
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuGraphInstantiateWithParams(CUgraphExec *exec, CUgraph graph,
                                                  CUDA_GRAPH_INSTANTIATE_PARAMS *parameters) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  // Only the low four flag bits are allowed: 0xF passes and 0x10 is refused.
  if (!exec || !parameters || (parameters->flags & ~0xFull))
    return CUDA_ERROR_INVALID_VALUE;
  // The result fields are cleared first, so a caller reusing the structure does not see an earlier
  // failure's values.
  parameters->hErrNode_out = nullptr;
  parameters->result_out = 0;
  // The hook runs without driverMutex() held, and before the graph handle is checked.
  Fake::runInstantiateHook();
  Fake::InstantiateFailure failure;
  // A failure set up in advance wins over the graph check: its status, result and node value are
  // passed back as they are and no executable is made.
  if (Fake::takeInstantiateFailure(failure)) {
    parameters->result_out = failure.result;
    parameters->hErrNode_out = reinterpret_cast<CUgraphNode>(static_cast<uintptr_t>(failure.errorNode));
    return static_cast<CUresult>(failure.status);
  }
  auto made = std::make_unique<CUgraphExec_st>();
  {
    std::lock_guard<std::mutex> lock(driverMutex());
    if (!graphs.count(graph))
      return CUDA_ERROR_INVALID_VALUE;
    made->work = graph->instantiatedWork();
    executables.insert(made.get());
  }
  Fake::handleCreated("cuda-graph-exec");
  *exec = made.release();
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuGraphExecDestroy(CUgraphExec exec) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_INIT();
  {
    std::lock_guard<std::mutex> lock(driverMutex());
    if (!executables.erase(exec))
      return CUDA_ERROR_INVALID_VALUE;
  }
  delete exec;
  Fake::handleDestroyed("cuda-graph-exec");
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuGraphLaunch(CUgraphExec exec, CUstream stream) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  std::vector<Fake::StreamWork> work;
  {
    std::lock_guard<std::mutex> lock(driverMutex());
    if (!executables.count(exec))
      return CUDA_ERROR_INVALID_VALUE;
    // In fast mode a launch of a live executable succeeds without queuing anything, and the stream
    // handle is not looked at.
    if (Fake::fastMode())
      return CUDA_SUCCESS;
    // Copied because the loop below moves each piece's function out, while the executable must
    // stay launchable. The copy also lets the lock go before enqueueOnStream takes it again.
    work = exec->work;
  }
  // Pieces are queued one by one under their own labels, so launching on a capturing stream adds
  // them to that capture. The first error ends the loop, and pieces already queued stay queued.
  for (Fake::StreamWork &piece : work)
    if (CUresult status = enqueueOnStream(stream, std::move(piece.run), piece.label.c_str()); status != CUDA_SUCCESS)
      return status;
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuGraphDebugDotPrint(CUgraph graph, const char *path, unsigned) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_INIT();
  std::vector<std::string> labels;
  {
    std::lock_guard<std::mutex> lock(driverMutex());
    if (!path || !graphs.count(graph))
      return CUDA_ERROR_INVALID_VALUE;
    // The labels are copied out so that the file is written without holding the driver lock.
    labels = graph->labels();
  }
  return Fake::writeGraphDot(path, "cuda_graph", labels) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

FAKE_EXPORT CUresult cuEventCreate(CUevent *event, unsigned flags) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  if (!event || (flags & ~0x7u))
    return CUDA_ERROR_INVALID_VALUE;
  // The handle serves as the table's key, while the recording state is a separate shared object
  // that queued work can keep alive after the handle is deleted.
  auto *handle = new CUevent_st{flags, deviceOfContext(currentContext())};
  events.add(handle, std::make_shared<Fake::FakeEvent>(flags, handle->device));
  Fake::handleCreated("cuda-event");
  *event = handle;
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuEventDestroy(CUevent event) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_INIT();
  if (!events.erase(event))
    return CUDA_ERROR_INVALID_HANDLE;
  delete event;
  Fake::handleDestroyed("cuda-event");
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuEventRecord(CUevent event, CUstream stream) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  std::shared_ptr<Fake::FakeEvent> state = events.find(event);
  if (!state)
    return CUDA_ERROR_INVALID_HANDLE;
  // The record is counted before its completion is queued, since a null stream completes it inside
  // the enqueue call. The generation ties the queued work to this record, and a refused enqueue
  // takes the count back.
  uint64_t generation = state->record();
  CUresult status = enqueueOnStream(stream, Fake::FakeEvent::completeWork(state, generation));
  if (status != CUDA_SUCCESS)
    state->unrecord();
  return status;
}

FAKE_EXPORT CUresult cuEventQuery(CUevent event) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  std::shared_ptr<Fake::FakeEvent> state = events.find(event);
  if (!state)
    return CUDA_ERROR_INVALID_HANDLE;
  return state->ready() ? CUDA_SUCCESS : CUDA_ERROR_NOT_READY;
}

FAKE_EXPORT CUresult cuEventSynchronize(CUevent event) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  std::shared_ptr<Fake::FakeEvent> state = events.find(event);
  if (!state)
    return CUDA_ERROR_INVALID_HANDLE;
  // The latest record is read once, before waiting, so a record made by another thread during the
  // wait is not the one waited for.
  state->waitFor(state->lastRecord());
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuEventElapsedTime(float *milliseconds, CUevent start, CUevent end) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  std::shared_ptr<Fake::FakeEvent> from = events.find(start), to = events.find(end);
  if (!from || !to || !milliseconds)
    return CUDA_ERROR_INVALID_HANDLE;
  // The driver's rules: both events timed, both recorded and complete.
  switch (Fake::FakeEvent::elapsed(*from, *to, *milliseconds)) {
  case Fake::FakeEvent::Elapsed::Invalid:
    return CUDA_ERROR_INVALID_HANDLE;
  case Fake::FakeEvent::Elapsed::NotReady:
    return CUDA_ERROR_NOT_READY;
  case Fake::FakeEvent::Elapsed::Ok:
    break;
  }
  // The override replaces the measured time only after the checks above pass. Zero counts as a
  // forced value; a negative one keeps the measurement.
  if (float forced = Fake::elapsedTimeOverride(); forced >= 0)
    *milliseconds = forced;
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuStreamWaitEvent(CUstream stream, CUevent event, unsigned flags) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  std::shared_ptr<Fake::FakeEvent> state = events.find(event);
  if (!state)
    return CUDA_ERROR_INVALID_HANDLE;
  // The work is built from the shared state, not the handle, so the event may be destroyed while
  // the wait is queued. With a null stream the wait blocks the caller.
  return enqueueOnStream(stream, Fake::FakeEvent::waitWork(state));
}

FAKE_EXPORT CUresult cuLaunchHostFunc(CUstream stream, CUhostFn function, void *data) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  if (!function)
    return CUDA_ERROR_INVALID_VALUE;
  // insideHostFunction is passed as a function, not called, because its flag belongs to the
  // calling thread and the work usually runs on the stream's worker.
  return enqueueOnStream(stream, Fake::hostFunctionWork(function, data, insideHostFunction));
}

FAKE_EXPORT CUresult cuStreamWaitValue64_v2(CUstream stream, CUdeviceptr address, cuuint64_t value, unsigned flags) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  // All eight bytes must lie in one live range: in a 16-byte allocation offset 8 passes, but
  // offset 12 would end at 20 and is refused. The check is made only now, so the memory must stay
  // live until the wait ends.
  if (flags != 1 || !address || !isLiveRange(address, sizeof(uint64_t)))
    return CUDA_ERROR_INVALID_VALUE; // only "equal" is simulated
  return enqueueOnStream(stream, [address, value] {
    Fake::waitForWord(reinterpret_cast<const uint64_t *>(address), [value](uint64_t word) { return word == value; });
  });
}
