//===- TAVRIK/lib/Driver/DeviceContext/ScopedDriverContext.h - Context guard -*- C++ -*-===//
#ifndef XELRT_TAVRIK_DRIVER_SCOPEDDRIVERCONTEXT_H
#define XELRT_TAVRIK_DRIVER_SCOPEDDRIVERCONTEXT_H

#include "TAVRIK/lib/Driver/DeviceContext/RCRef.h"
#include "runtime/Export.h"
#include "runtime/Result.h"

#include <cstdint>

namespace Q::Driver {

class Device;
class DeviceContext;

/// Makes a context's native context current for a scope and restores the
/// previous one at its end. A failure to switch is kept in status().
class XELRT_API ScopedDriverContext {
public:
  explicit ScopedDriverContext(DeviceContext &context);
  ~ScopedDriverContext();
  ScopedDriverContext(const ScopedDriverContext &) = delete;
  ScopedDriverContext &operator=(const ScopedDriverContext &) = delete;

  /// A copy of the outcome of the switch.
  Result<void> status() const;

private:
  RCRef<Device> device; // set only when the switch was made
  uint64_t previous = 0;
  Result<void> outcome;
};

} // namespace Q::Driver

#endif
