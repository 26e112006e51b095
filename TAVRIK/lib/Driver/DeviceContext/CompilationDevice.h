//===- TAVRIK/lib/Driver/DeviceContext/CompilationDevice.h - Compile-only targets -*- C++ -*-===//
//
// A CompilationDevice turns device code into a loadable binary for one target
// architecture without a device being present. It has a single owner (no
// count) and is destroyed through its virtual destructor.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_COMPILATIONDEVICE_H
#define XELRT_TAVRIK_DRIVER_COMPILATIONDEVICE_H

#include "runtime/Export.h"
#include "runtime/Result.h"

#include "llvm/ADT/StringRef.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Q {
class BinaryBufferRef;
}

namespace Q::Driver {

struct DriverVersion;

class XELRT_API CompilationDevice {
public:
  virtual ~CompilationDevice();

  virtual Result<int32_t> getApiVersion() = 0;
  virtual Result<const DriverVersion *> getDriverVersion() = 0;
  /// The architecture text, NUL-terminated, owned by the device.
  virtual Result<const char *> archName() = 0;
  /// Compiles \p source (for example PTX) into a binary for \p gpuName, or
  /// for the device's architecture when \p gpuName is empty.
  virtual Result<BinaryBufferRef> compileFunction(const char *source, size_t sourceSize, llvm::StringRef debugLevel,
                                                  int32_t optimizationLevel, llvm::StringRef gpuName) = 0;

  llvm::StringRef api() const { return apiName; }
  const std::string &arch() const { return archText; }

  /// The compilation device of \p api for \p arch: "hip", "cuda", or one a
  /// device plug-in serves; "metal" is refused.
  static Result<std::unique_ptr<CompilationDevice>> create(llvm::StringRef api, llvm::StringRef arch);

protected:
  /// \p api is static text; \p arch is copied.
  CompilationDevice(llvm::StringRef api, llvm::StringRef arch) : apiName(api), archText(arch.str()) {}

private:
  llvm::StringRef apiName;
  std::string archText;
};

} // namespace Q::Driver

#endif
