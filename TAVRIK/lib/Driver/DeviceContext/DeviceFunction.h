//===- TAVRIK/lib/Driver/DeviceContext/DeviceFunction.h - Loaded kernels -*- C++ -*-===//
#ifndef XELRT_TAVRIK_DRIVER_DEVICEFUNCTION_H
#define XELRT_TAVRIK_DRIVER_DEVICEFUNCTION_H

#include "TAVRIK/lib/Driver/DeviceContext/RCRef.h"
#include "runtime/Export.h"
#include "runtime/Result.h"

#include "llvm/ADT/StringRef.h"

#include <cstddef>
#include <cstdint>

namespace Q::Driver {

class DeviceContext;

/// A kernel ready to launch on its context. Back ends add the loaded module
/// and the native function handle.
class XELRT_API DeviceFunction : public RefCounted {
public:
  virtual ~DeviceFunction();

  /// The kernel's name (its module's function name).
  virtual llvm::StringRef functionName() const = 0;
  /// Copies \p byteSize bytes into the module's global \p name.
  virtual Result<void> copyToNamedConstant(const char *name, const void *hostData, size_t byteSize) = 0;
  virtual Result<int32_t> getAttribute(int attribute) = 0;
  /// Reserved: null in every class.
  virtual void *reserved();

  DeviceContext &context() const { return *owner; }

protected:
  explicit DeviceFunction(RCRef<DeviceContext> context);

private:
  RCRef<DeviceContext> owner;
};

} // namespace Q::Driver

#endif
