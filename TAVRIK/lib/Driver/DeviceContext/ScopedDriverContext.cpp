//===- TAVRIK/lib/Driver/DeviceContext/ScopedDriverContext.cpp - Context guard -===//
#include "TAVRIK/lib/Driver/DeviceContext/ScopedDriverContext.h"

#include "TAVRIK/lib/Driver/DeviceContext/Device.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"

namespace Q::Driver {

// Switches the device to the given context's native context and puts the previous one back on
// destruction. The device handle doubles as the flag for that. It stays null when nothing was
// switched, because the context was already current or a driver call failed, and the destructor
// then does nothing.
ScopedDriverContext::ScopedDriverContext(DeviceContext &context) {
  Device &target = context.device();
  Result<uint64_t> current = target.getCurrentDriverContext();
  if (!current) {
    outcome = current.takeError();
    return;
  }
  if (*current == context.driverContext())
    return;
  if (Result<void> set = target.setCurrentDriverContext(context.driverContext()); !set) {
    outcome = std::move(set);
    return;
  }
  device = RCRef<Device>::share(&target);
  previous = *current;
}

ScopedDriverContext::~ScopedDriverContext() {
  if (!device)
    return;
  // Nothing can report a failure to restore: the scope's work is done.
  (void)device->setCurrentDriverContext(previous);
  device.reset();
}

Result<void> ScopedDriverContext::status() const {
  if (outcome.ok())
    return Result<void>::success();
  // An owned error's text belongs to outcome, so the copy gets its own message.
  if ((outcome.tag() & ResultTagMask) == ResultOwnedError)
    return makeErrorMessage(llvm::Twine(outcome.errorText()));
  return Result<void>::error(outcome.errorText());
}

} // namespace Q::Driver
