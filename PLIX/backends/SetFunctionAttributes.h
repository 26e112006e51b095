//===- PLIX/backends/SetFunctionAttributes.h - Denormal mode per function -*- C++ -*-===//
//
// Code generators read the 32-bit float denormal mode from each function, not
// from the command line. This pass carries LLVM's "denormal-fp-math-f32"
// command-line option, when it was given, into every function of the module,
// so that for example the NVPTX code generator emits ".ftz" instructions
// under "preserve-sign".
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_BACKENDS_SETFUNCTIONATTRIBUTES_H
#define XELRT_PLIX_BACKENDS_SETFUNCTIONATTRIBUTES_H

#include "runtime/Export.h"

#include "llvm/ADT/StringRef.h"
#include "llvm/IR/PassManager.h"

namespace llvm {
class Module;
} // namespace llvm

namespace Q::PLIX {

class XELRT_API SetFunctionAttributes : public llvm::PassInfoMixin<SetFunctionAttributes> {
public:
  /// The textual pipeline name.
  static constexpr llvm::StringLiteral PipelineName = "plix-set-function-attrs";

  /// Reports every analysis as invalidated, whether or not a function changed.
  llvm::PreservedAnalyses run(llvm::Module &module, llvm::ModuleAnalysisManager &analyses);
  static llvm::StringRef name() { return "PLIX::SetFunctionAttributes"; }
};

} // namespace Q::PLIX

#endif
