//===- TAVRIK/lib/Driver/DeviceContext/DeviceCreation.h - Process-wide device queries -*- C++ -*-===//
//
// The free functions beside Device::create and DeviceContext::getOrCreate:
// the preferred alignment by API name and the virtual CPU target a host may
// set for its compiler (nothing in the library reads it).
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_DEVICECREATION_H
#define XELRT_TAVRIK_DRIVER_DEVICECREATION_H

#include "runtime/Export.h"

#include <cstdint>
#include <string>

namespace Q::Driver {

/// Device::preferredAlignment.
XELRT_API uint64_t getPreferredAlignment(std::string api);

/// Stores a copy of \p name (null: the empty string).
XELRT_API void setVirtualCpuTarget(const char *name);
/// A copy of the stored name, empty until set.
XELRT_API std::string getVirtualCpuTarget();

} // namespace Q::Driver

#endif
