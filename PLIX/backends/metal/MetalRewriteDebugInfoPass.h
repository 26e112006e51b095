//===- PLIX/backends/metal/MetalRewriteDebugInfoPass.h - AIR carries no debug information -*- C++ -*-===//
#ifndef XELRT_PLIX_BACKENDS_METAL_METALREWRITEDEBUGINFOPASS_H
#define XELRT_PLIX_BACKENDS_METAL_METALREWRITEDEBUGINFOPASS_H

#include "runtime/Export.h"

#include "llvm/ADT/StringRef.h"
#include "llvm/IR/PassManager.h"

namespace Q::PLIX {

/// Removes every debug location, record, intrinsic, subprogram and compile
/// unit: the AIR handed to Apple's toolchain carries none.
class XELRT_API MetalRewriteDebugInfoPass : public llvm::PassInfoMixin<MetalRewriteDebugInfoPass> {
public:
  llvm::PreservedAnalyses run(llvm::Module &module, llvm::ModuleAnalysisManager &analyses);
  static llvm::StringRef name() { return "Q::PLIX::MetalRewriteDebugInfoPass"; }
};

} // namespace Q::PLIX

#endif
