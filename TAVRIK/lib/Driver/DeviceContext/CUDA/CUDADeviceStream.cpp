//===- TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceStream.cpp - CUDA streams -===//
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceStream.h"

#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceEvent.h"
#include "TAVRIK/lib/Driver/DeviceContext/CompletionFlag.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"
#include "TAVRIK/lib/Driver/DeviceContext/StreamRecorder.h"

namespace Q::Driver {

CUDADeviceStream::CUDADeviceStream(RCRef<DeviceContext> context, CUstream stream, llvm::StringRef graphDumpDir)
    : DeviceStream(std::move(context)), stream(stream), dumpDir(graphDumpDir) {}

CUDADeviceContext &CUDADeviceStream::cudaContext() const { return static_cast<CUDADeviceContext &>(context()); }

// The stream's device's primary context, current for the call.
#define XELRT_CUDA_BIND_STREAM(Function)                                                                               \
  CUDADevice &owner = cudaContext().cudaDevice();                                                                      \
  const CudaDriverApi &api = owner.driverApi();                                                                        \
  XELRT_CUDA_BIND_SCOPE(bound, api, owner.primaryContext(), Function)
#define XELRT_CUDA_EVENT(Name, event, Function)                                                                        \
  Result<CUDADeviceEvent *> Name = CUDADeviceEvent::cast(event, Function);                                             \
  if (!Name)                                                                                                           \
  return Name.takeError()

Result<void> CUDADeviceStream::synchronize() {
  {
    XELRT_CUDA_BIND_STREAM("synchronize");
    XELRT_CUDA_CHECK("synchronize", api.cuStreamSynchronize(stream));
  }
  if (Result<void> polled = context().pollEventHandlers(); !polled)
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, "synchronize", polled.errorText());
  return Result<void>::success();
}

Result<RCRef<DeviceEvent>> CUDADeviceStream::enqueueEvent() {
  // Bound first: the driver makes and records events in the current context,
  // which need not be this stream's on the calling thread.
  XELRT_CUDA_BIND_STREAM("enqueueEvent");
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

Result<void> CUDADeviceStream::enqueueFunctionExecDirect(DeviceFunction &, uint32_t, uint32_t, uint32_t, uint32_t,
                                                         uint32_t, uint32_t, uint32_t, const LaunchAttribute *,
                                                         uint32_t, void **) {
  return XELRT_DRIVER_ERROR(CUDADeviceContextSource, "enqueueFunctionExecDirect",
                            "kernel launches on CUDA streams are not available in this build of the library");
}

Result<void> CUDADeviceStream::eventRecord(DeviceEvent &event) {
  XELRT_CUDA_EVENT(cuda, event, "eventRecord");
  XELRT_CUDA_BIND_STREAM("eventRecord");
  XELRT_CUDA_CHECK("eventRecord", api.cuEventRecord((*cuda)->native(), stream));
  return Result<void>::success();
}

Result<void> CUDADeviceStream::waitEvent(DeviceEvent &event, unsigned flags) {
  XELRT_CUDA_EVENT(cuda, event, "waitEvent");
  XELRT_CUDA_BIND_STREAM("waitEvent");
  XELRT_CUDA_CHECK("waitEvent", api.cuStreamWaitEvent(stream, (*cuda)->native(), flags));
  return Result<void>::success();
}

Result<void> CUDADeviceStream::enqueueWaitForEvent(DeviceEvent &event) {
  XELRT_CUDA_EVENT(cuda, event, "enqueueWaitForEvent");
  XELRT_CUDA_BIND_STREAM("enqueueWaitForEvent");
  XELRT_CUDA_CHECK("enqueueWaitForEvent", api.cuStreamWaitEvent(stream, (*cuda)->native(), 0));
  return Result<void>::success();
}

Result<void> CUDADeviceStream::enqueueHostFunc(void (*function)(void *), void *userData) {
  XELRT_CUDA_BIND_STREAM("enqueueHostFunc");
  XELRT_CUDA_CHECK("enqueueHostFunc", api.cuLaunchHostFunc(stream, function, userData));
  return Result<void>::success();
}

Result<void> CUDADeviceStream::enqueueWaitOnHostValue(CompletionFlag &flag, uint64_t value) {
  XELRT_CUDA_BIND_STREAM("enqueueWaitOnHostValue");
  XELRT_CUDA_CHECK("enqueueWaitOnHostValue", api.cuStreamWaitValue64_v2(stream, flag.deviceAddress(), value,
                                                                        /*CU_STREAM_WAIT_VALUE_EQ=*/1));
  return Result<void>::success();
}

uint64_t CUDADeviceStream::nativeHandle() { return reinterpret_cast<uint64_t>(stream); }

void CUDADeviceStream::startRecording() { StreamRecorder::get().start(nativeHandle()); }

std::vector<RecordedOp> CUDADeviceStream::takeRecording() { return StreamRecorder::get().take(nativeHandle()); }

#undef XELRT_CUDA_BIND_STREAM
#undef XELRT_CUDA_EVENT

} // namespace Q::Driver
