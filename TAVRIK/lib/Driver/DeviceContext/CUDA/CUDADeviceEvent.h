//===- TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceEvent.h - CUDA events and timers -*- C++ -*-===//
//
// An event over a native CUDA event. Events recorded outside a capture and
// without timing go back to their device's cache when released; the others
// are destroyed. A timer is a pair of timed events recorded on its context's
// stream.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_CUDA_CUDADEVICEEVENT_H
#define XELRT_TAVRIK_DRIVER_CUDA_CUDADEVICEEVENT_H

#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADriverTypes.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceEvent.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceTimer.h"

namespace Q::Driver {

class CUDADevice;

class XELRT_API CUDADeviceEvent final : public DeviceEvent {
public:
  /// Takes over \p event.
  CUDADeviceEvent(RCRef<Device> device, CUevent event, bool capturedAtRecord, bool timingEnabled);
  /// Returns a reusable event to the device's cache, destroys the others.
  ~CUDADeviceEvent() override;

  Result<void> synchronize() override;
  /// True at once for an event recorded while capturing.
  Result<bool> isReady() override;
  /// \p end must be a CUDA event too.
  Result<float> elapsedTime(DeviceEvent &end) override;

  CUevent native() const { return event; }
  bool capturedAtRecord() const { return captured; }
  bool timingEnabled() const { return timing; }

  /// \p event as a CUDA event, or the driver error naming \p function.
  static Result<CUDADeviceEvent *> cast(DeviceEvent &event, const char *function);

private:
  CUDADevice &cudaDevice() const;

  CUevent event;
  bool captured;
  bool timing;
};

class XELRT_API CUDADeviceTimer final : public DeviceTimer {
public:
  /// Takes over both events.
  CUDADeviceTimer(RCRef<DeviceContext> context, CUevent start, CUevent stop)
      : DeviceTimer(std::move(context)), startEvent(start), stopEvent(stop) {}
  /// Destroys both events.
  ~CUDADeviceTimer() override;

  CUevent start() const { return startEvent; }
  CUevent stop() const { return stopEvent; }

private:
  CUevent startEvent;
  CUevent stopEvent;
};

} // namespace Q::Driver

#endif
