//===- TAVRIK/lib/Driver/DeviceContext/DriverConfig.h - Driver settings -*- C++ -*-===//
//
// The driver reads its keys ("device-context." and a few debug keys) from its
// own copy of the configuration, taken the first time any getter runs and kept
// for the life of the process: later changes of the configuration do not reach
// the driver. A configuration that failed to load gives every default.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_DRIVERCONFIG_H
#define XELRT_TAVRIK_DRIVER_DRIVERCONFIG_H

#include "runtime/Export.h"

#include "llvm/ADT/StringRef.h"

#include <cstdint>

namespace Q::Driver {

/// "device-context.sync-mode", else "zarvo-debug.device-sync-mode" (which
/// VORLANT_DEBUG=device-sync-mode sets).
XELRT_API bool isDeviceSyncMode();

/// The boolean "device-context.<name>"; a value that is not a boolean gives
/// \p defaultValue. \p notSet (may be null) is true when the value is empty.
XELRT_API bool getDeviceContextFlag(llvm::StringRef name, bool defaultValue, bool *notSet = nullptr);

/// The signed decimal "device-context.<name>"; empty or not a number gives
/// \p defaultValue and \p notSet true.
XELRT_API int64_t getDeviceContextInt(llvm::StringRef name, int64_t defaultValue, bool *notSet = nullptr);

/// The text of "device-context.<name>" (valid for the life of the process),
/// or \p defaultValue when it is absent or empty.
XELRT_API llvm::StringRef getDeviceContextString(llvm::StringRef name, llvm::StringRef defaultValue,
                                                 bool *notSet = nullptr);

/// Whether \p item is one of the ","-separated pieces of
/// "debug.device_allocator".
XELRT_API bool isDeviceAllocatorDebugEnabled(llvm::StringRef item);

} // namespace Q::Driver

#endif
