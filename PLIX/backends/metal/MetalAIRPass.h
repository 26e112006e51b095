//===- PLIX/backends/metal/MetalAIRPass.h - Turn a kernel module into AIR form -*- C++ -*-===//
//
// Runs the AIR conversion steps in order (module metadata, threadgroup
// bindings, thread-position arguments, kernel pointer address spaces,
// kernel attributes, builtin reads, device-cast folding, kernel records)
// under a host layout and triple, restores the AIR ones, and removes what
// AIR does not accept: freeze, fneg and the lifetime intrinsics.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_BACKENDS_METAL_METALAIRPASS_H
#define XELRT_PLIX_BACKENDS_METAL_METALAIRPASS_H

#include "PLIX/backends/metal/AIRTargetVersions.h"
#include "runtime/Export.h"

#include "llvm/ADT/StringRef.h"
#include "llvm/IR/PassManager.h"

#include <array>
#include <cstdint>

namespace Q::PLIX {

class XELRT_API MetalAIRPass : public llvm::PassInfoMixin<MetalAIRPass> {
public:
  llvm::PreservedAnalyses run(llvm::Module &module, llvm::ModuleAnalysisManager &analyses);
  static llvm::StringRef name() { return "Q::PLIX::MetalAIRPass"; }
};

/// "3_1" -> {3, 1, 0}: major, then "_" minor, then "_" patch; anything else
/// ends the number, and a missing part is 0.
XELRT_API std::array<uint32_t, 3> parseFeatureVersion(llvm::StringRef text);

/// The versions the first "target-features" of \p module asks for.
XELRT_API AIRTargetVersions getAIRTargetVersions(const llvm::Module &module);

/// The conversion body of the pass.
XELRT_API void convertModuleToAIR(llvm::Module &module, llvm::ModuleAnalysisManager &analyses,
                                  const AIRTargetVersions &versions);

} // namespace Q::PLIX

#endif
