//===- TAVRIK/lib/Driver/DeviceContext/DeviceTimer.cpp - Device timers -----===//
#include "TAVRIK/lib/Driver/DeviceContext/DeviceTimer.h"

#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"

namespace Q::Driver {

// Keeps the context alive until the timer is destroyed; the base stores no time, leaving that to
// derived classes.
DeviceTimer::DeviceTimer(RCRef<DeviceContext> context) : owner(std::move(context)) {}

DeviceTimer::~DeviceTimer() = default;

} // namespace Q::Driver
