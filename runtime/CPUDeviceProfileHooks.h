//===- runtime/CPUDeviceProfileHooks.h - Profiles at CPU-device teardown -*- C++ -*-===//
//
// A profiling CPU device writes its trace-event profile when it is torn
// down. The teardown lives here, at the bottom of the library; the profile
// writer lives in init/, above it, and hands the teardown these hooks when
// the library is loaded (before any device can profile).
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_RUNTIME_CPUDEVICEPROFILEHOOKS_H
#define XELRT_RUNTIME_CPUDEVICEPROFILEHOOKS_H

#include "runtime/Export.h"

#include <string>

namespace Q::Corvel {

/// The profile steps of a profiling CPU device's teardown, in this order.
struct CPUDeviceProfileHooks {
  /// Writes the profile under the device's base name; ends the process when
  /// it cannot.
  void (*writeProfile)(const std::string &baseName);
  /// Detaches and destroys the process profiler context, once the device's
  /// chain and children are gone.
  void (*releaseProfiler)();
};

/// Installs \p hooks (kept, not copied); null: a teardown leaves the
/// profile alone.
XELRT_API void setCPUDeviceProfileHooks(const CPUDeviceProfileHooks *hooks);

} // namespace Q::Corvel

#endif
