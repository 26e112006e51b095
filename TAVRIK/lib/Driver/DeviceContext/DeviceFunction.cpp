//===- TAVRIK/lib/Driver/DeviceContext/DeviceFunction.cpp - Loaded kernels -===//
#include "TAVRIK/lib/Driver/DeviceContext/DeviceFunction.h"

#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"

namespace Q::Driver {

// Keeps a kernel's context alive through a counted reference, dropped only after the derived
// class's destructor body has run.
DeviceFunction::DeviceFunction(RCRef<DeviceContext> context) : owner(std::move(context)) {}

DeviceFunction::~DeviceFunction() = default;

void *DeviceFunction::reserved() { return nullptr; }

} // namespace Q::Driver
