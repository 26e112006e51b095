//===- TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceStream.cpp - CUDA streams -===//
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceStream.h"

#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceEvent.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceFunction.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceGraph.h"
#include "TAVRIK/lib/Driver/DeviceContext/CompletionFlag.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"
#include "TAVRIK/lib/Driver/DeviceContext/StreamRecorder.h"

#include "llvm/ADT/Twine.h"

#include <atomic>
#include <string>

namespace Q::Driver {

// Puts work on a native CUDA stream: kernel launches, event records and waits, host callbacks and
// graph captures. An operation that takes an event or a function first casts it to its CUDA class,
// then binds the primary context of the stream's device, calls the driver and returns a failing
// status as an error. beginCapture and endCapture must be paired, and turn the work enqueued
// between them into a CUDADeviceGraph. Op recording is separate and goes through StreamRecorder,
// keyed by the native handle. The dump folder is kept as a view, so its text must outlive the
// stream.
CUDADeviceStream::CUDADeviceStream(RCRef<DeviceContext> context, CUstream stream, llvm::StringRef graphDumpDir)
    : DeviceStream(std::move(context)), stream(stream), dumpDir(graphDumpDir) {}

// The cast is unchecked, while the constructor accepts any DeviceContext, so a stream must be made
// with a CUDA context.
CUDADeviceContext &CUDADeviceStream::cudaContext() const { return static_cast<CUDADeviceContext &>(context()); }

// The stream's device's primary context, current for the call.
#define XELRT_CUDA_BIND_STREAM(Function)                                                                               \
  CUDADevice &owner = cudaContext().cudaDevice();                                                                      \
  const CudaDriverApi &api = owner.driverApi();                                                                        \
  XELRT_CUDA_BIND_SCOPE(bound, api, owner.primaryContext(), Function)
// Declares Name in the caller's scope and returns from the caller when the event is not a CUDA
// one. It expands to several statements, so it cannot be the body of an unbraced if.
#define XELRT_CUDA_EVENT(Name, event, Function)                                                                        \
  Result<CUDADeviceEvent *> Name = CUDADeviceEvent::cast(event, Function);                                             \
  if (!Name)                                                                                                           \
  return Name.takeError()

Result<void> CUDADeviceStream::synchronize() {
  {
    // The inner block ends the bind scope before the handlers are polled, so they do not run under
    // this call's binding.
    XELRT_CUDA_BIND_STREAM("synchronize");
    XELRT_CUDA_CHECK("synchronize", api.cuStreamSynchronize(stream));
  }
  // Polling comes after the wait, when the work enqueued earlier on this stream has finished. A
  // handler error fails the call even though the stream itself has drained.
  if (Result<void> polled = context().pollEventHandlers(); !polled)
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, "synchronize", polled.errorText());
  return Result<void>::success();
}

Result<RCRef<DeviceEvent>> CUDADeviceStream::enqueueEvent() {
  // Bound first: the driver makes and records events in the current context,
  // which need not be this stream's on the calling thread.
  XELRT_CUDA_BIND_STREAM("enqueueEvent");
  // The capture state is read once and used both for the cache pop and for the new event object,
  // so the two agree.
  bool capturing = CUDADeviceContext::streamIsCapturing(api, stream);
  Result<CUevent> event = owner.eventCachePop(!capturing);
  if (!event)
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, "enqueueEvent", event.errorText());
  // Owned from here, so a failed record gives it back.
  auto made = RCRef<DeviceEvent>::adopt(
      new CUDADeviceEvent(RCRef<Device>::share(&owner), *event, capturing, /*timingEnabled=*/false));
  XELRT_CUDA_CHECK("enqueueEvent", api.cuEventRecord(*event, stream));
  return made;
}

Result<void> CUDADeviceStream::enqueueFunctionExecDirect(DeviceFunction &function, uint32_t gridX, uint32_t gridY,
                                                         uint32_t gridZ, uint32_t blockX, uint32_t blockY,
                                                         uint32_t blockZ, uint32_t sharedMemBytes,
                                                         const LaunchAttribute *attributes, uint32_t attributeCount,
                                                         void **args) {
  Result<CUDADeviceFunction *> cuda = CUDADeviceFunction::cast(function, "enqueueFunctionExecDirect");
  if (!cuda)
    return cuda.takeError();
  XELRT_CUDA_BIND_STREAM("enqueueFunctionExecDirect");
  // The configuration carries the target stream along with the grid, block and attribute values.
  // CUlaunchConfig has no field for kernel arguments, so args is passed beside it.
  CUlaunchConfig config =
      makeLaunchConfig(gridX, gridY, gridZ, blockX, blockY, blockZ, sharedMemBytes, attributes, attributeCount, stream);
  return cudaCallKernelDirect(**cuda, config, args);
}

Result<void> CUDADeviceStream::eventRecord(DeviceEvent &event) {
  XELRT_CUDA_EVENT(cuda, event, "eventRecord");
  XELRT_CUDA_BIND_STREAM("eventRecord");
  // Recording an event again replaces the point in the stream it stood for; waits enqueued earlier
  // keep the older point.
  XELRT_CUDA_CHECK("eventRecord", api.cuEventRecord((*cuda)->native(), stream));
  return Result<void>::success();
}

Result<void> CUDADeviceStream::waitEvent(DeviceEvent &event, unsigned flags) {
  XELRT_CUDA_EVENT(cuda, event, "waitEvent");
  XELRT_CUDA_BIND_STREAM("waitEvent");
  // The wait is placed in the stream and does not block the calling thread: only work enqueued
  // after it is held back until the event completes.
  XELRT_CUDA_CHECK("waitEvent", api.cuStreamWaitEvent(stream, (*cuda)->native(), flags));
  return Result<void>::success();
}

Result<void> CUDADeviceStream::enqueueWaitForEvent(DeviceEvent &event) {
  XELRT_CUDA_EVENT(cuda, event, "enqueueWaitForEvent");
  XELRT_CUDA_BIND_STREAM("enqueueWaitForEvent");
  // Same driver call as waitEvent with the flags fixed at 0, but errors name this method.
  XELRT_CUDA_CHECK("enqueueWaitForEvent", api.cuStreamWaitEvent(stream, (*cuda)->native(), 0));
  return Result<void>::success();
}

Result<void> CUDADeviceStream::enqueueHostFunc(void (*function)(void *), void *userData) {
  XELRT_CUDA_BIND_STREAM("enqueueHostFunc");
  // The callback runs in stream order, after the work before it, and holds back later work until
  // it returns. userData must therefore stay valid until the callback has run.
  XELRT_CUDA_CHECK("enqueueHostFunc", api.cuLaunchHostFunc(stream, function, userData));
  return Result<void>::success();
}

Result<void> CUDADeviceStream::enqueueWaitOnHostValue(CompletionFlag &flag, uint64_t value) {
  XELRT_CUDA_BIND_STREAM("enqueueWaitOnHostValue");
  // The comparison is for equality, so a wait for 1 is not met by a flag that holds 2. The flag's
  // memory must stay valid until the stream has passed this wait.
  XELRT_CUDA_CHECK("enqueueWaitOnHostValue", api.cuStreamWaitValue64_v2(stream, flag.deviceAddress(), value,
                                                                        /*CU_STREAM_WAIT_VALUE_EQ=*/1));
  return Result<void>::success();
}

namespace {

/// Numbers the dot files of every CUDA stream of the process.
std::atomic<uint32_t> graphDumpCounter{0};

/// The stream's capture state: 0 none, 1 active, 2 invalidated. A failing
/// query reads as none.
unsigned captureStatus(const CudaDriverApi &api, CUstream stream) {
  CUstreamCaptureStatus status = static_cast<CUstreamCaptureStatus>(0);
  api.cuStreamIsCapturing(stream, &status);
  return status;
}

} // namespace

Result<void> CUDADeviceStream::beginCapture() {
  const CudaDriverApi &driver = cudaContext().driverApi();
  // The state is checked first so that misuse gets a specific message instead of a bare driver
  // status. Only state 0 goes on to start a capture.
  switch (captureStatus(driver, stream)) {
  case 2:
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, "beginCapture", "stream capture was invalidated");
  case 1:
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, "beginCapture", "stream is already capturing");
  default:
    break;
  }
  XELRT_CUDA_BIND_STREAM("beginCapture");
  // In relaxed mode the driver does not refuse potentially unsafe calls, such as allocations,
  // while the capture is open.
  XELRT_CUDA_CHECK("beginCapture",
                   api.cuStreamBeginCapture_v2(stream, static_cast<CUstreamCaptureMode>(/*RELAXED=*/2)));
  return Result<void>::success();
}

Result<RCRef<DeviceGraph>> CUDADeviceStream::endCapture() {
  const CudaDriverApi &driver = cudaContext().driverApi();
  // The reverse of beginCapture's check: here state 1 is the one that goes on, and 0 is an error.
  switch (captureStatus(driver, stream)) {
  case 2:
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, "endCapture", "stream capture was invalidated");
  case 0:
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, "endCapture", "stream is not capturing");
  default:
    break;
  }
  XELRT_CUDA_BIND_STREAM("endCapture");
  // Starts as null so that a call that reports success without giving a graph is caught below.
  CUgraph graph = nullptr;
  XELRT_CUDA_CHECK("endCapture", api.cuStreamEndCapture(stream, &graph));
  if (!graph)
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, "endCapture", "cuStreamEndCapture returned null graph");
  if (!dumpDir.empty()) {
    // fetch_add returns the value before the increment, so the first dump is cuda_graph_0.dot and
    // the next cuda_graph_1.dot. Being atomic, it gives streams that end captures at the same time
    // different files.
    uint32_t number = graphDumpCounter.fetch_add(1);
    std::string path = (dumpDir + "/cuda_graph_" + llvm::Twine(number) + ".dot").str();
    // A dump that cannot be written does not fail the capture.
    (void)api.cuGraphDebugDotPrint(graph, path.c_str(), /*CU_GRAPH_DEBUG_DOT_FLAGS_VERBOSE=*/1);
  }
  // The graph object gets its own references to the context and to this stream, so neither goes
  // away while the graph still holds them.
  return RCRef<DeviceGraph>::adopt(
      new CUDADeviceGraph(RCRef<DeviceContext>::share(&context()), RCRef<DeviceStream>::share(this), graph));
}

uint64_t CUDADeviceStream::nativeHandle() { return reinterpret_cast<uint64_t>(stream); }

// The key is the native handle, not this object, so two stream objects over one CUstream share a
// recording, and takeRecording must be called on a stream with the same handle.
void CUDADeviceStream::startRecording() { StreamRecorder::get().start(nativeHandle()); }

std::vector<RecordedOp> CUDADeviceStream::takeRecording() { return StreamRecorder::get().take(nativeHandle()); }

#undef XELRT_CUDA_BIND_STREAM
#undef XELRT_CUDA_EVENT

} // namespace Q::Driver
