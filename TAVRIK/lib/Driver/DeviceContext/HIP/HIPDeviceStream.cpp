//===- TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceStream.cpp - HIP streams -===//
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceStream.h"

#include "TAVRIK/lib/Driver/DeviceContext/CompletionFlag.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceEvent.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceFunction.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceGraph.h"
#include "TAVRIK/lib/Driver/DeviceContext/StreamRecorder.h"

#include "llvm/Support/FormatVariadic.h"

#include <atomic>
#include <string>

namespace Q::Driver {

// Forwards the driver's stream operations to the HIP runtime for one native stream. An operation
// that calls the runtime binds the device of the stream's context for a scope, makes its call and
// turns a status other than hipSuccess into a driver error naming the operation. beginCapture and
// endCapture bracket a graph capture and check the runtime's capture status before they act.
// Recording is separate from capture: StreamRecorder keeps it under the native handle. The dump
// folder is held as a StringRef, so its characters must outlive the stream.
HIPDeviceStream::HIPDeviceStream(RCRef<DeviceContext> context, hipStream_t stream, llvm::StringRef graphDumpDir)
    : DeviceStream(std::move(context)), stream(stream), dumpDir(graphDumpDir) {}

// The cast is unchecked, so the stream must have been built over a HIPDeviceContext.
HIPDeviceContext &HIPDeviceStream::hipContext() const { return static_cast<HIPDeviceContext &>(context()); }

// The HIP device of the stream's context, bound for the call.
#define XELRT_HIP_BIND_STREAM(Function)                                                                                \
  const HipRuntimeApi &api = hipContext().runtimeApi();                                                                \
  ScopedHIPDevice bound(api, hipContext().ordinal());                                                                  \
  if (bound.status() != hipSuccess)                                                                                    \
  return XELRT_HIP_CALL_ERROR(Function, bound.status())
// Leaves the enclosing function when the call fails. The do/while gives each use its own status,
// so the macro can be repeated in one scope. XELRT_HIP_BIND_STREAM instead declares api and bound
// in the caller's scope: it must come first, and once per scope.
#define XELRT_HIP_STREAM_CHECK(Function, Call)                                                                         \
  do {                                                                                                                 \
    if (hipError_t status = (Call); status != hipSuccess)                                                              \
      return XELRT_HIP_CALL_ERROR(Function, status);                                                                   \
  } while (false)
// Expands to several statements, so it cannot be the body of an unbraced if. Name stays a Result,
// which is why users reach the event through (*Name)->.
#define XELRT_HIP_EVENT(Name, event, Function)                                                                         \
  Result<HIPDeviceEvent *> Name = HIPDeviceEvent::cast(event, Function);                                               \
  if (!Name)                                                                                                           \
  return Name.takeError()

Result<void> HIPDeviceStream::synchronize() {
  {
    // The inner block ends the device binding before the handlers are polled. A failed wait
    // returns from here, and then nothing is polled.
    XELRT_HIP_BIND_STREAM("synchronize");
    XELRT_HIP_STREAM_CHECK("synchronize", api.hipStreamSynchronize(stream));
  }
  // Polled after the wait, when events recorded earlier on this stream have completed. Only the
  // text of a poll error is kept, under this function's name.
  if (Result<void> polled = context().pollEventHandlers(); !polled)
    return XELRT_DRIVER_ERROR(HIPDeviceContextSource, "synchronize", polled.errorText());
  return Result<void>::success();
}

Result<RCRef<DeviceEvent>> HIPDeviceStream::enqueueEvent() {
  // Read before the event is recorded, so the event object is told whether its record goes into a
  // capture.
  bool capturing = HIPDeviceContext::streamIsCapturing(hipContext().runtimeApi(), stream);
  XELRT_HIP_BIND_STREAM("enqueueEvent");
  hipEvent_t event = nullptr;
  XELRT_HIP_STREAM_CHECK("enqueueEvent", api.hipEventCreateWithFlags(&event, 0));
  // Owned from here, so a failed record destroys it.
  auto made =
      RCRef<DeviceEvent>::adopt(new HIPDeviceEvent(RCRef<Device>::share(&context().device()), event, capturing));
  XELRT_HIP_STREAM_CHECK("enqueueEvent", api.hipEventRecord(event, stream));
  return made;
}

Result<void> HIPDeviceStream::enqueueFunctionExecDirect(DeviceFunction &function, uint32_t gridX, uint32_t gridY,
                                                        uint32_t gridZ, uint32_t blockX, uint32_t blockY,
                                                        uint32_t blockZ, uint32_t sharedMemBytes,
                                                        const LaunchAttribute *, uint32_t attributeCount, void **args) {
  constexpr const char *Function = "enqueueFunctionExecDirect";
  XELRT_HIP_BIND_STREAM(Function);
  // Only the count is looked at; a launch with a count of 0 passes whatever the attribute pointer
  // is.
  if (attributeCount != 0)
    return XELRT_DRIVER_ERROR(HIPDeviceContextSource, Function, "Function launch attributes not supported;");
  Result<HIPDeviceFunction *> hip = HIPDeviceFunction::cast(function, Function);
  if (!hip)
    return hip.takeError();
  return hipCallKernelDirect(api, **hip, gridX, gridY, gridZ, blockX, blockY, blockZ, sharedMemBytes, args, stream);
}

Result<void> HIPDeviceStream::eventRecord(DeviceEvent &event) {
  // The cast comes before the binding, so an event it rejects is reported without touching the
  // device.
  XELRT_HIP_EVENT(hip, event, "eventRecord");
  XELRT_HIP_BIND_STREAM("eventRecord");
  XELRT_HIP_STREAM_CHECK("eventRecord", api.hipEventRecord((*hip)->native(), stream));
  return Result<void>::success();
}

// Makes later work on the stream wait for the event without blocking the calling thread. The flags
// reach the runtime unchanged, while enqueueWaitForEvent passes 0.
Result<void> HIPDeviceStream::waitEvent(DeviceEvent &event, unsigned flags) {
  XELRT_HIP_EVENT(hip, event, "waitEvent");
  XELRT_HIP_BIND_STREAM("waitEvent");
  XELRT_HIP_STREAM_CHECK("waitEvent", api.hipStreamWaitEvent(stream, (*hip)->native(), flags));
  return Result<void>::success();
}

Result<void> HIPDeviceStream::enqueueWaitForEvent(DeviceEvent &event) {
  XELRT_HIP_EVENT(hip, event, "enqueueWaitForEvent");
  XELRT_HIP_BIND_STREAM("enqueueWaitForEvent");
  XELRT_HIP_STREAM_CHECK("enqueueWaitForEvent", api.hipStreamWaitEvent(stream, (*hip)->native(), 0));
  return Result<void>::success();
}

Result<void> HIPDeviceStream::enqueueHostFunc(void (*function)(void *), void *userData) {
  XELRT_HIP_BIND_STREAM("enqueueHostFunc");
  // The runtime gets the bare userData pointer, so what it points to must stay valid until the
  // function has run.
  XELRT_HIP_STREAM_CHECK("enqueueHostFunc", api.hipLaunchHostFunc(stream, function, userData));
  return Result<void>::success();
}

Result<void> HIPDeviceStream::enqueueWaitOnHostValue(CompletionFlag &flag, uint64_t value) {
  XELRT_HIP_BIND_STREAM("enqueueWaitOnHostValue");
  // The mask keeps all 64 bits and the comparison is equality, not greater-or-equal: a stream
  // waiting for 3 is not released by a word that holds 4. The flag's memory must stay valid until
  // the wait is over.
  XELRT_HIP_STREAM_CHECK("enqueueWaitOnHostValue",
                         api.hipStreamWaitValue64(stream, reinterpret_cast<void *>(flag.deviceAddress()), value,
                                                  /*hipStreamWaitValueEq=*/1, ~uint64_t(0)));
  return Result<void>::success();
}

uint64_t HIPDeviceStream::nativeHandle() { return reinterpret_cast<uint64_t>(stream); }

namespace {
/// The stream's capture status: 0 none, 1 active, 2 invalidated; a failed
/// query reads as none.
int captureStatus(const HipRuntimeApi &api, hipStream_t stream) {
  // Preset to 0 because the call's own status is dropped: a query that fails without writing
  // leaves "none".
  hipStreamCaptureStatus status = static_cast<hipStreamCaptureStatus>(0);
  api.hipStreamIsCapturing(stream, &status);
  return status;
}
// Shared by the streams of the process and atomic, so captures ending at the same time get
// different file names: hip_graph_0.dot, then hip_graph_1.dot. It counts dumps, not captures.
std::atomic<uint32_t> graphDumpCounter{0};
} // namespace

Result<void> HIPDeviceStream::beginCapture() {
  constexpr const char *Function = "beginCapture";
  int status = captureStatus(hipContext().runtimeApi(), stream);
  // Tested apart from status 1, so an invalidated capture gets its own message instead of "already
  // capturing".
  if (status == 2)
    return XELRT_DRIVER_ERROR(HIPDeviceContextSource, Function, "stream capture was invalidated");
  if (status == 1)
    return XELRT_DRIVER_ERROR(HIPDeviceContextSource, Function, "stream is already capturing");
  XELRT_HIP_BIND_STREAM(Function);
  XELRT_HIP_STREAM_CHECK(Function, api.hipStreamBeginCapture(stream, static_cast<hipStreamCaptureMode>(2)));
  return Result<void>::success();
}

Result<RCRef<DeviceGraph>> HIPDeviceStream::endCapture() {
  constexpr const char *Function = "endCapture";
  int status = captureStatus(hipContext().runtimeApi(), stream);
  if (status == 2)
    return XELRT_DRIVER_ERROR(HIPDeviceContextSource, Function, "stream capture was invalidated");
  // A failed status query also ends here, since captureStatus reports it as 0.
  if (status == 0)
    return XELRT_DRIVER_ERROR(HIPDeviceContextSource, Function, "stream is not capturing");
  XELRT_HIP_BIND_STREAM(Function);
  hipGraph_t graph = nullptr;
  XELRT_HIP_STREAM_CHECK(Function, api.hipStreamEndCapture(stream, &graph));
  // A null graph is an error even when the call succeeded, so the graph object made below always
  // wraps a real handle.
  if (!graph)
    return XELRT_DRIVER_ERROR(HIPDeviceContextSource, Function, "hipStreamEndCapture returned null graph");
  if (!dumpDir.empty()) {
    // A dump that cannot be written does not fail the capture.
    std::string path = llvm::formatv("{0}/hip_graph_{1}.dot", dumpDir, graphDumpCounter.fetch_add(1)).str();
    api.hipGraphDebugDotPrint(graph, path.c_str(), 1);
  }
  // The graph takes shared references to the context and to this stream, which keeps both alive
  // for as long as it holds them.
  return RCRef<DeviceGraph>::adopt(
      new HIPDeviceGraph(RCRef<DeviceContext>::share(&context()), RCRef<DeviceStream>::share(this), graph));
}

// The recorder is given only the native handle, so it cannot tell apart two stream objects over
// the same native stream. takeRecording must use the same handle to find what was started here.
void HIPDeviceStream::startRecording() { StreamRecorder::get().start(nativeHandle()); }

std::vector<RecordedOp> HIPDeviceStream::takeRecording() { return StreamRecorder::get().take(nativeHandle()); }

#undef XELRT_HIP_BIND_STREAM
#undef XELRT_HIP_STREAM_CHECK
#undef XELRT_HIP_EVENT

} // namespace Q::Driver
