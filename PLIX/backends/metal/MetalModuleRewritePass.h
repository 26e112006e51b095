//===- PLIX/backends/metal/MetalModuleRewritePass.h - AIR module shape -*- C++ -*-===//
//
// Adapts a module aimed at AIR before the instruction rewrites: string
// constants named "static_string_" become stack copies in each function that
// uses them, calls of the kernel compiler's logging hook become calls of
// AIR's "air.os_log" with the message in a 64-slot argument buffer, and
// internal functions are marked for inlining into the kernels.
//
// The pass has no textual pipeline name of its own.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_BACKENDS_METAL_METALMODULEREWRITEPASS_H
#define XELRT_PLIX_BACKENDS_METAL_METALMODULEREWRITEPASS_H

#include "runtime/Export.h"

#include "llvm/ADT/StringRef.h"
#include "llvm/IR/PassManager.h"

namespace Q::PLIX {

class XELRT_API MetalModuleRewritePass : public llvm::PassInfoMixin<MetalModuleRewritePass> {
public:
  /// The kernel compiler's logging hook; its first argument points to a
  /// 64-byte message.
  static constexpr llvm::StringLiteral LogHookName = "__vexa_metal_os_log_64";

  llvm::PreservedAnalyses run(llvm::Module &module, llvm::ModuleAnalysisManager &analyses);
  static llvm::StringRef name() { return "MetalModuleRewritePass"; }
};

} // namespace Q::PLIX

#endif
