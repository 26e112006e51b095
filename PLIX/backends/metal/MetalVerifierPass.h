//===- PLIX/backends/metal/MetalVerifierPass.h - No wide floating point for Apple GPUs -*- C++ -*-===//
//
// Apple GPUs have no floating-point type wider than 32 bits. The pass
// prints one line per function that uses one (in a signature or an
// instruction) and then ends the process with a fatal error: no caller can
// repair such a module.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_BACKENDS_METAL_METALVERIFIERPASS_H
#define XELRT_PLIX_BACKENDS_METAL_METALVERIFIERPASS_H

#include "runtime/Export.h"

#include "llvm/ADT/StringRef.h"
#include "llvm/IR/PassManager.h"
#include "llvm/IR/Type.h"

namespace Q::PLIX {

/// The first floating-point type wider than 32 bits inside \p type, or null.
XELRT_API llvm::Type *findUnsupportedType(llvm::Type *type);

class XELRT_API MetalVerifierPass : public llvm::PassInfoMixin<MetalVerifierPass> {
public:
  llvm::PreservedAnalyses run(llvm::Module &module, llvm::ModuleAnalysisManager &analyses);
  static llvm::StringRef name() { return "Q::PLIX::MetalVerifierPass"; }
};

} // namespace Q::PLIX

#endif
