//===- TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceEvent.h - HIP events and timers -*- C++ -*-===//
//
// An event over a native HIP event, destroyed when released (HIP events are
// not reused). A timer is a pair of timed events recorded on its context's
// stream.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_HIP_HIPDEVICEEVENT_H
#define XELRT_TAVRIK_DRIVER_HIP_HIPDEVICEEVENT_H

#include "TAVRIK/lib/Driver/DeviceContext/DeviceEvent.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceTimer.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPRuntimeTypes.h"

namespace Q::Driver {

class HIPDevice;

class XELRT_API HIPDeviceEvent final : public DeviceEvent {
public:
  /// Takes over \p event.
  HIPDeviceEvent(RCRef<Device> device, hipEvent_t event, bool capturedAtRecord);
  /// Destroys the event with its device bound.
  ~HIPDeviceEvent() override;

  Result<void> synchronize() override;
  /// True at once for an event recorded while capturing.
  Result<bool> isReady() override;
  /// \p end must be a HIP event too.
  Result<float> elapsedTime(DeviceEvent &end) override;

  hipEvent_t native() const { return event; }
  bool capturedAtRecord() const { return captured; }

  /// \p event as a HIP event, or the driver error naming \p function.
  static Result<HIPDeviceEvent *> cast(DeviceEvent &event, const char *function);

private:
  HIPDevice &hipDevice() const;

  hipEvent_t event;
  bool captured;
};

class XELRT_API HIPDeviceTimer final : public DeviceTimer {
public:
  /// Takes over both events.
  HIPDeviceTimer(RCRef<DeviceContext> context, hipEvent_t start, hipEvent_t stop)
      : DeviceTimer(std::move(context)), startEvent(start), stopEvent(stop) {}
  /// Destroys both events.
  ~HIPDeviceTimer() override;

  hipEvent_t start() const { return startEvent; }
  hipEvent_t stop() const { return stopEvent; }

private:
  hipEvent_t startEvent;
  hipEvent_t stopEvent;
};

} // namespace Q::Driver

#endif
