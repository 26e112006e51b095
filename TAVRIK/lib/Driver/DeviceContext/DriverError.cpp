//===- TAVRIK/lib/Driver/DeviceContext/DriverError.cpp - Driver errors -----===//
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"

#include "TAVRIK/lib/Driver/DeviceContext/DriverConfig.h"

namespace Q::Driver {

ErrorText makeDriverError(const char *file, int32_t line, const char *function, const llvm::Twine &message) {
  // Fixed at the first error of the process, like the rest of the driver's
  // configuration.
  static const bool syncMode = isDeviceSyncMode();
  static const bool verbose = getDeviceContextFlag("log_verbose", false);

  const char *hint = syncMode ? "" : DeviceSyncModeHint;
  if (!verbose)
    return makeErrorMessage(message + hint);
  return makeErrorMessage(llvm::Twine(file ? file : "") + ":" + llvm::Twine(line) + " - " + (function ? function : "") +
                          " failed: " + message + hint);
}

} // namespace Q::Driver
