//===- TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceEvent.cpp - CUDA events and timers -===//
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceEvent.h"

#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADevice.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"

#include "llvm/Support/raw_ostream.h"

#include <cstdlib>

namespace Q::Driver {

// The two flags are fixed here and steer the rest of the event's life: either one keeps the handle
// out of the device's cache, and captured alone lets isReady answer without the driver. The device
// reference moves to the base class, and both the driver table and the cache are reached through
// it.
CUDADeviceEvent::CUDADeviceEvent(RCRef<Device> device, CUevent event, bool capturedAtRecord, bool timingEnabled)
    : DeviceEvent(std::move(device)), event(event), captured(capturedAtRecord), timing(timingEnabled) {}

CUDADevice &CUDADeviceEvent::cudaDevice() const { return static_cast<CUDADevice &>(device()); }

CUDADeviceEvent::~CUDADeviceEvent() {
  CUDADevice &owner = cudaDevice();
  // The last reference may be dropped on a thread where another context, or none, is current, so
  // the primary context is bound before the handle is destroyed or cached.
  ScopedCUDAContext bound(owner.driverApi(), owner.primaryContext());
  if (bound.status() != CUDA_SUCCESS)
    failInDestructor(XELRT_CUDA_CALL_ERROR("~CUDADeviceEvent", bound.status()));
  // CUDA fixes an event's timing flag at creation, so a timed event cannot stand in for an untimed
  // one and is not cached. With captured and timing both false the handle is pushed for reuse.
  if (captured || timing)
    owner.driverApi().cuEventDestroy(event);
  else
    owner.eventCachePush(event);
}

Result<CUDADeviceEvent *> CUDADeviceEvent::cast(DeviceEvent &event, const char *function) {
  // The pointer form of dynamic_cast yields null for another backend's event, which becomes an
  // error instead of an exception.
  if (auto *cuda = dynamic_cast<CUDADeviceEvent *>(&event))
    return cuda;
  return XELRT_DRIVER_ERROR(CUDADeviceContextSource, function,
                            "expected an event of a CUDA device, got one of a \"" + event.device().api() + "\" device");
}

// Declares owner, api and bound in the calling function, so it can be used once per scope, and the
// driver calls after it rely on those names.
#define XELRT_CUDA_BIND_DEVICE(Function)                                                                               \
  CUDADevice &owner = cudaDevice();                                                                                    \
  const CudaDriverApi &api = owner.driverApi();                                                                        \
  XELRT_CUDA_BIND_SCOPE(bound, api, owner.primaryContext(), Function)

Result<void> CUDADeviceEvent::synchronize() {
  XELRT_CUDA_BIND_DEVICE("synchronize");
  XELRT_CUDA_CHECK("synchronize", api.cuEventSynchronize(event));
  return Result<void>::success();
}

Result<bool> CUDADeviceEvent::isReady() {
  // Tested before the bind, so a captured event costs no driver call and cannot report a driver
  // failure.
  if (captured)
    return true;
  XELRT_CUDA_BIND_DEVICE("isReady");
  CUresult status = api.cuEventQuery(event);
  if (status == CUDA_SUCCESS)
    return true;
  // Not ready is an answer here rather than a failure, so it has to be singled out before the
  // general error return.
  if (status == CUDA_ERROR_NOT_READY)
    return false;
  return XELRT_CUDA_CALL_ERROR("isReady", status);
}

Result<float> CUDADeviceEvent::elapsedTime(DeviceEvent &end) {
  // The check comes first because the driver call below reads the native handle of the end event.
  Result<CUDADeviceEvent *> last = cast(end, "elapsedTime");
  if (!last)
    return last.takeError();
  XELRT_CUDA_BIND_DEVICE("elapsedTime");
  float milliseconds = 0;
  // CUDA measures from this event to the end event and needs both created with timing, recorded
  // and completed. An end that is still pending therefore comes back as an error, not as a partial
  // time.
  XELRT_CUDA_CHECK("elapsedTime", api.cuEventElapsedTime(&milliseconds, event, (*last)->event));
  return milliseconds;
}

#undef XELRT_CUDA_BIND_DEVICE

CUDADeviceTimer::~CUDADeviceTimer() {
  // The context is held by the base class, which is destroyed after this body, so the driver table
  // is still reachable here.
  const CudaDriverApi &api = static_cast<CUDADevice &>(context().device()).driverApi();
  for (CUevent event : {startEvent, stopEvent})
    if (CUresult status = api.cuEventDestroy(event); status != CUDA_SUCCESS)
      failInDestructor(XELRT_CUDA_CALL_ERROR("~CUDADeviceTimer", status));
}

} // namespace Q::Driver
