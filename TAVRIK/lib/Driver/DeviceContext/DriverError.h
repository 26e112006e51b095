//===- TAVRIK/lib/Driver/DeviceContext/DriverError.h - Driver errors -*- C++ -*-===//
//
// Every error the driver layer and its back ends report goes through one
// builder, so one configuration key switches all of them between the short
// form (the message) and the verbose form naming the source, line and failing
// operation, and so every text ends with a hint about device sync mode unless
// that mode is on already.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_DRIVERERROR_H
#define XELRT_TAVRIK_DRIVER_DRIVERERROR_H

#include "runtime/Export.h"
#include "runtime/Result.h"

#include "llvm/ADT/Twine.h"

namespace Q::Driver {

/// The source path the errors of the shared driver code name.
inline constexpr const char *DeviceContextSource = "TAVRIK/lib/Driver/DeviceContext/DeviceContext";

/// The hint every driver error ends with while device sync mode is off.
inline constexpr const char *DeviceSyncModeHint =
    "\nTo get more accurate error information, set VORLANT_DEBUG=device-sync-mode.";

/// An owned error text: verbose ("device-context.log_verbose") it reads
/// "<file>:<line> - <function> failed: <message>", otherwise the message
/// alone; either form is followed by DeviceSyncModeHint unless sync mode is on.
/// Both switches are read once per process. Never fails.
/// Cold: the paths that make one are the failures.
[[gnu::cold]] XELRT_API ErrorText makeDriverError(const char *file, int32_t line, const char *function,
                                                  const llvm::Twine &message);

} // namespace Q::Driver

/// A driver error naming \p source (one of the *Source paths), the line of
/// the call and \p function; every driver error is made through this, so the
/// line is always the implementation's own.
#define XELRT_DRIVER_ERROR(source, function, message) ::Q::Driver::makeDriverError(source, __LINE__, function, message)

#endif
