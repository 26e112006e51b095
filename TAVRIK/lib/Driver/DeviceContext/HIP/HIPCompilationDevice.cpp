//===- TAVRIK/lib/Driver/DeviceContext/HIP/HIPCompilationDevice.cpp - HIP targets -===//
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPCompilationDevice.h"

#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"
#include "runtime/BinaryBuffer.h"

namespace Q::Driver {

namespace {
// Answers for a HIP target by name alone, with no runtime loaded. Only the architecture name,
// given at construction, has a real answer; both version queries and compilation return an error
// that names this source and the function asked, so a caller must test the Result before using its
// value.
constexpr const char *Source = "TAVRIK/lib/Driver/DeviceContext/HIP/HIPCompilationDevice";
} // namespace

Result<int32_t> HIPCompilationDevice::getApiVersion() {
  return XELRT_DRIVER_ERROR(Source, "getApiVersion",
                            "HIPCompilationDevice does not have access to HIP runtime in compile-only mode");
}

Result<const DriverVersion *> HIPCompilationDevice::getDriverVersion() {
  return XELRT_DRIVER_ERROR(Source, "getDriverVersion",
                            "HIPCompilationDevice does not have access to HIP driver in compile-only mode");
}

// The pointer borrows the string behind arch(), so the caller must not free it.
Result<const char *> HIPCompilationDevice::archName() { return arch().c_str(); }

Result<BinaryBufferRef> HIPCompilationDevice::compileFunction(const char *, size_t, llvm::StringRef, int32_t,
                                                              llvm::StringRef) {
  return XELRT_DRIVER_ERROR(Source, "compileFunction",
                            "HIPCompilationDevice does not support runtime compilation. All HIP compilation is "
                            "handled by PLIX through the LLVM AMDGPU backend.");
}

} // namespace Q::Driver
