//===- TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceEvent.cpp - HIP events and timers -===//
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceEvent.h"

#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPUFatalError.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDevice.h"

namespace Q::Driver {

// Wraps native HIP events so that waiting, querying, timing and destruction run with the owning
// device bound to the calling thread. The three operations bind through one macro and hand a
// failed bind or runtime call back as an error result. The two destructors have no result to
// return, so they end the process through abortWithGPUError instead. A timer owns two native
// events rather than two event objects, and destroys them itself.
HIPDeviceEvent::HIPDeviceEvent(RCRef<Device> device, hipEvent_t event, bool capturedAtRecord)
    : DeviceEvent(std::move(device)), event(event), captured(capturedAtRecord) {}

HIPDevice &HIPDeviceEvent::hipDevice() const { return static_cast<HIPDevice &>(device()); }

HIPDeviceEvent::~HIPDeviceEvent() {
  HIPDevice &owner = hipDevice();
  const HipRuntimeApi &api = owner.runtimeApi();
  ScopedHIPDevice bound(api, owner.hipOrdinal());
  if (bound.status() != hipSuccess)
    abortWithGPUError(XELRT_HIP_CALL_ERROR("~HIPDeviceEvent", bound.status()));
  if (hipError_t status = api.hipEventDestroy(event); status != hipSuccess)
    abortWithGPUError(XELRT_HIP_CALL_ERROR("~HIPDeviceEvent", status));
}

// The dynamic cast decides, so an event of another backend is refused here before its handle could
// reach the HIP runtime. The caller passes its own name, which makes the error point at the public
// operation and not at this helper.
Result<HIPDeviceEvent *> HIPDeviceEvent::cast(DeviceEvent &event, const char *function) {
  if (auto *hip = dynamic_cast<HIPDeviceEvent *>(&event))
    return hip;
  return XELRT_DRIVER_ERROR(HIPDeviceContextSource, function,
                            "expected an event of a HIP device, got one of a \"" + event.device().api() + "\" device");
}

// The event's device, bound for the call.
#define XELRT_HIP_BIND_EVENT(Function)                                                                                 \
  HIPDevice &owner = hipDevice();                                                                                      \
  const HipRuntimeApi &api = owner.runtimeApi();                                                                       \
  ScopedHIPDevice bound(api, owner.hipOrdinal());                                                                      \
  if (bound.status() != hipSuccess)                                                                                    \
  return XELRT_HIP_CALL_ERROR(Function, bound.status())

Result<void> HIPDeviceEvent::synchronize() {
  // The macro declares owner, api and bound in this method's scope, so the device stays bound
  // until the method returns.
  XELRT_HIP_BIND_EVENT("synchronize");
  if (hipError_t status = api.hipEventSynchronize(event); status != hipSuccess)
    return XELRT_HIP_CALL_ERROR("synchronize", status);
  return Result<void>::success();
}

Result<bool> HIPDeviceEvent::isReady() {
  // The captured flag is tested before the bind: such an event is answered without touching the
  // runtime, so neither a failed bind nor a failed query can turn the answer into an error.
  if (captured)
    return true;
  XELRT_HIP_BIND_EVENT("isReady");
  hipError_t status = api.hipEventQuery(event);
  if (status == hipSuccess)
    return true;
  // Not ready is an answer and not a failure: hipSuccess gives true, hipErrorNotReady gives false,
  // and another status becomes an error result.
  if (status == hipErrorNotReady)
    return false;
  return XELRT_HIP_CALL_ERROR("isReady", status);
}

Result<float> HIPDeviceEvent::elapsedTime(DeviceEvent &end) {
  Result<HIPDeviceEvent *> last = cast(end, "elapsedTime");
  if (!last)
    return last.takeError();
  // This event is the start of the interval and its device is the one bound; the device of the end
  // event is not compared with it here.
  XELRT_HIP_BIND_EVENT("elapsedTime");
  float milliseconds = 0;
  if (hipError_t status = api.hipEventElapsedTime(&milliseconds, event, (*last)->event); status != hipSuccess)
    return XELRT_HIP_CALL_ERROR("elapsedTime", status);
  return milliseconds;
}

#undef XELRT_HIP_BIND_EVENT

HIPDeviceTimer::~HIPDeviceTimer() {
  auto &owner = static_cast<HIPDevice &>(context().device());
  const HipRuntimeApi &api = owner.runtimeApi();
  ScopedHIPDevice bound(api, owner.hipOrdinal());
  if (bound.status() != hipSuccess)
    abortWithGPUError(XELRT_HIP_CALL_ERROR("~HIPDeviceTimer", bound.status()));
  // The start event goes first, and a failure there ends the process before the stop event is
  // reached.
  for (hipEvent_t event : {startEvent, stopEvent})
    if (hipError_t status = api.hipEventDestroy(event); status != hipSuccess)
      abortWithGPUError(XELRT_HIP_CALL_ERROR("~HIPDeviceTimer", status));
}

} // namespace Q::Driver
