//===- TAVRIK/lib/Driver/DeviceContext/DeviceEvent.cpp - Device events -----===//
#include "TAVRIK/lib/Driver/DeviceContext/DeviceEvent.h"

#include "TAVRIK/lib/Driver/DeviceContext/Device.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"

namespace Q::Driver {

// Gives every event a counted hold on its device and a fallback for timing, which fails unless a
// derived class overrides it.
DeviceEvent::DeviceEvent(RCRef<Device> device) : owner(std::move(device)) {}

DeviceEvent::~DeviceEvent() = default;

// Neither event is looked at, so this fails even for completed ones.
Result<float> DeviceEvent::elapsedTime(DeviceEvent &) {
  return XELRT_DRIVER_ERROR(DeviceContextSource, "elapsedTime", "event elapsed time is not supported on this device");
}

} // namespace Q::Driver
