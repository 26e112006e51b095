//===- init/TelemetryResource.h - What telemetry says about the process -*- C++ -*-===//
//
// The resource attributes of the telemetry context: the host, the build, the
// process identifiers, the user and the program.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_INIT_TELEMETRYRESOURCE_H
#define XELRT_INIT_TELEMETRYRESOURCE_H

#include "runtime/Export.h"

#include "platform/otel/Attributes.h"

#include "llvm/ADT/StringRef.h"

namespace Q {

class Config;

namespace Telemetry {

struct ResourceAttributes {
  otel::AttributeMap attributes;
  /// A view of the process-wide machine identifier.
  llvm::StringRef machineId;
};

/// The attributes of the table (host description, memory and container,
/// version, identifiers, "web.user.id", "vorlant.employee", "enduser.id",
/// "program.name"); a failed query leaves its attributes out.
XELRT_API ResourceAttributes collectResourceAttributes(const Config &config, llvm::StringRef programName);

/// "web.id", else the first line of HOME/.vorlant/webUserId (a regular
/// file, of which at most its first 4 KiB are read); empty when neither
/// gives a text.
XELRT_API std::string readWebUserId(const Config &config);

} // namespace Telemetry
} // namespace Q

#endif
