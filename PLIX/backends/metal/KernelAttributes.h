//===- PLIX/backends/metal/KernelAttributes.h - AIR kernel attribute set -*- C++ -*-===//
//
// Gives every kernel the attribute set Metal's own compiler gives kernels,
// AIR's calling convention and linkage, and `nosync` unless a bottom-up walk
// of the call graph finds that it may synchronise.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_BACKENDS_METAL_KERNELATTRIBUTES_H
#define XELRT_PLIX_BACKENDS_METAL_KERNELATTRIBUTES_H

#include "runtime/Export.h"

#include "llvm/ADT/StringRef.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/PassManager.h"

namespace Q::PLIX {

/// The string function attribute that marks a kernel definition.
inline constexpr llvm::StringLiteral MetalKernelAttribute = "metal.kernel";

/// Whether \p function is a definition carrying the kernel marker.
inline bool isMetalKernel(const llvm::Function &function) {
  return !function.isDeclaration() && function.hasFnAttribute(MetalKernelAttribute);
}

XELRT_API void setKernelAttributes(llvm::Module &module, llvm::ModuleAnalysisManager &analyses);

} // namespace Q::PLIX

#endif
