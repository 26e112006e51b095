//===- PLIX/backends/metal/InstructionRewritePass.h - Plain IR for AIR -*- C++ -*-===//
//
// In functions of modules aimed at AIR, removes heap allocation and release
// calls and expands the LLVM intrinsics that AIR has no form for (class
// tests, step vectors, interleaving, reductions, masked scatters) into plain
// instructions, so that the later Metal passes and the AIR writer see only
// the expanded forms.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_BACKENDS_METAL_INSTRUCTIONREWRITEPASS_H
#define XELRT_PLIX_BACKENDS_METAL_INSTRUCTIONREWRITEPASS_H

#include "runtime/Export.h"

#include "llvm/ADT/StringRef.h"
#include "llvm/IR/PassManager.h"

namespace Q::PLIX {

class XELRT_API InstructionRewritePass : public llvm::PassInfoMixin<InstructionRewritePass> {
public:
  llvm::PreservedAnalyses run(llvm::Function &function, llvm::FunctionAnalysisManager &analyses);
  static llvm::StringRef name() { return "Q::PLIX::InstructionRewritePass"; }
};

} // namespace Q::PLIX

#endif
