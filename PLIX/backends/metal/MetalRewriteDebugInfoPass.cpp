//===- PLIX/backends/metal/MetalRewriteDebugInfoPass.cpp - AIR carries no debug information ===//
#include "PLIX/backends/metal/MetalRewriteDebugInfoPass.h"

#include "llvm/IR/DebugInfo.h"
#include "llvm/IR/Module.h"

namespace Q::PLIX {

// Strips debug information in place and reports analyses as lost only when something was actually
// removed, so an already stripped module keeps its cached results.
llvm::PreservedAnalyses MetalRewriteDebugInfoPass::run(llvm::Module &module, llvm::ModuleAnalysisManager &) {
  return llvm::StripDebugInfo(module) ? llvm::PreservedAnalyses::none() : llvm::PreservedAnalyses::all();
}

} // namespace Q::PLIX
