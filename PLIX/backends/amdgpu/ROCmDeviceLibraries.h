//===- PLIX/backends/amdgpu/ROCmDeviceLibraries.h - AMD device bitcode -*- C++ -*-===//
//
// Links ROCm's device bitcode libraries (ocml, ockl, and the address
// sanitizer's runtime when asked for) from "/opt/rocm" into an AMD GPU
// module, through the steps of MLIR's ROCDL module serializer.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_BACKENDS_ROCMDEVICELIBRARIES_H
#define XELRT_PLIX_BACKENDS_ROCMDEVICELIBRARIES_H

#include "PLIX/backends/TargetBackendOptions.h"
#include "runtime/Export.h"
#include "runtime/Result.h"

namespace llvm {
class Module;
} // namespace llvm

namespace mlir {
class Location;
} // namespace mlir

namespace Q::PLIX {

/// The ROCm installation the libraries come from.
inline constexpr const char *ROCmRoot = "/opt/rocm";
/// The address sanitizer's device runtime.
inline constexpr const char *ROCmAddressSanitizerRuntime = "/opt/rocm/amdgcn/bitcode/asanrtl.bc";
/// The code-object ABI version modules are built for.
inline constexpr const char *AMDCodeObjectVersion = "600";

/// Adds the control variables and the code-object version flag to \p module,
/// then links in the libraries its declarations need (and the sanitizer
/// runtime when \p options ask for the address sanitizer): only what the
/// module uses is imported, and made internal. Nothing is read from disk when
/// no library is needed. MLIR's diagnostics of each step go to \p location.
XELRT_API Result<void> linkROCmDeviceLibraries(mlir::Location location, llvm::Module &module,
                                               const TargetBackendOptions &options);

} // namespace Q::PLIX

#endif
