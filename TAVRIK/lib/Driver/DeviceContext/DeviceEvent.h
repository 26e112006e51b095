//===- TAVRIK/lib/Driver/DeviceContext/DeviceEvent.h - Device events -*- C++ -*-===//
#ifndef XELRT_TAVRIK_DRIVER_DEVICEEVENT_H
#define XELRT_TAVRIK_DRIVER_DEVICEEVENT_H

#include "TAVRIK/lib/Driver/DeviceContext/RCRef.h"
#include "runtime/Export.h"
#include "runtime/Result.h"

namespace Q::Driver {

class Device;

/// A marker recorded into a stream; it holds its device.
class XELRT_API DeviceEvent : public RefCounted {
public:
  virtual ~DeviceEvent();

  /// Blocks until the work before the marker is done.
  virtual Result<void> synchronize() = 0;
  /// Whether the work before the marker is done.
  virtual Result<bool> isReady() = 0;
  /// Milliseconds from this event to \p end.
  virtual Result<float> elapsedTime(DeviceEvent &end);

  Device &device() const { return *owner; }

protected:
  explicit DeviceEvent(RCRef<Device> device);

private:
  RCRef<Device> owner;
};

} // namespace Q::Driver

#endif
