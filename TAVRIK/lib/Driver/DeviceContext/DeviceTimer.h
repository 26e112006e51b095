//===- TAVRIK/lib/Driver/DeviceContext/DeviceTimer.h - Device timers -*- C++ -*-===//
#ifndef XELRT_TAVRIK_DRIVER_DEVICETIMER_H
#define XELRT_TAVRIK_DRIVER_DEVICETIMER_H

#include "TAVRIK/lib/Driver/DeviceContext/RCRef.h"
#include "runtime/Export.h"

namespace Q::Driver {

class DeviceContext;

/// Made by DeviceContext::startTimer, read by stopTimer; holds its context.
class XELRT_API DeviceTimer : public RefCounted {
public:
  virtual ~DeviceTimer();

  DeviceContext &context() const { return *owner; }

protected:
  explicit DeviceTimer(RCRef<DeviceContext> context);

private:
  RCRef<DeviceContext> owner;
};

} // namespace Q::Driver

#endif
