//===- init/TelemetryIds.h - Machine and session identifiers ----*- C++ -*-===//
//
// Telemetry and crash reports carry two identifiers: the machine identifier,
// the same for every process on one machine (a BLAKE3 digest of the sorted
// hardware addresses of its network interfaces), and the session identifier,
// different for every process (the same hasher fed 32 random bytes more).
// Both are URL-safe base64 without padding: 43 characters of A-Z, a-z, 0-9,
// "-" and "_". They are computed once per process, on first request.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_INIT_TELEMETRYIDS_H
#define XELRT_INIT_TELEMETRYIDS_H

#include "runtime/Export.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/StringRef.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Q {

struct TelemetryIds {
  std::string machineId;
  std::string sessionId;
};

/// The identifiers of this process, computed by the first caller (concurrent
/// first callers wait for that one computation). Cannot fail.
XELRT_API const TelemetryIds &getTelemetryIds();

/// The hardware addresses of the machine's link-layer interface entries as
/// "0A:1B:2C:3D:4E:5F", in the order the system lists them; empty when the
/// enumeration fails. The loopback interface gives "00:00:00:00:00:00".
XELRT_API std::vector<std::string> getHardwareAddresses();

/// The identifiers for the given hardware addresses (in any order) and 32
/// random bytes: the machine identifier depends on the addresses alone.
XELRT_API TelemetryIds computeTelemetryIds(std::vector<std::string> hardwareAddresses,
                                           llvm::ArrayRef<uint8_t> randomBytes);

/// Standard base64 with "+" and "/" replaced by "-" and "_", without the
/// trailing "=" padding.
XELRT_API std::string encodeBase64Url(const void *data, size_t size);

} // namespace Q

#endif
