//===- TAVRIK/lib/Driver/DeviceContext/HIP/HIPCompilationDevice.h - HIP targets -*- C++ -*-===//
#ifndef XELRT_TAVRIK_DRIVER_HIP_HIPCOMPILATIONDEVICE_H
#define XELRT_TAVRIK_DRIVER_HIP_HIPCOMPILATIONDEVICE_H

#include "TAVRIK/lib/Driver/DeviceContext/CompilationDevice.h"

namespace Q::Driver {

/// Describes a HIP target for compile-only use; HIP code is compiled by the
/// kernel compiler, so every runtime question is refused.
class HIPCompilationDevice final : public CompilationDevice {
public:
  explicit HIPCompilationDevice(llvm::StringRef arch) : CompilationDevice("hip", arch) {}

  Result<int32_t> getApiVersion() override;
  Result<const DriverVersion *> getDriverVersion() override;
  Result<const char *> archName() override;
  Result<BinaryBufferRef> compileFunction(const char *source, size_t sourceSize, llvm::StringRef debugLevel,
                                          int32_t optimizationLevel, llvm::StringRef gpuName) override;
};

} // namespace Q::Driver

#endif
