//===- TAVRIK/lib/Driver/DeviceContext/DriverVersion.h - Driver versions -*- C++ -*-===//
#ifndef XELRT_TAVRIK_DRIVER_DRIVERVERSION_H
#define XELRT_TAVRIK_DRIVER_DRIVERVERSION_H

#include "runtime/Export.h"

#include "llvm/ADT/StringRef.h"

#include <cstdint>
#include <string>

namespace Q::Driver {

/// A driver version as the driver reports it, with the numbers read from it
/// as "major.minor.patch"; a number the text lacks stays 0. Devices hand out a
/// pointer that lives as long as they do.
struct XELRT_API DriverVersion {
  explicit DriverVersion(llvm::StringRef text);

  std::string toString() const { return text; }

  std::string text;
  int32_t major = 0;
  int32_t minor = 0;
  int32_t patch = 0;
};

} // namespace Q::Driver

#endif
