//===- PLIX/backends/SetFunctionAttributes.cpp - Denormal mode per function -===//
//
// LLVM 22 keeps a function's denormal modes in two string attributes,
// "denormal-fp-math" (every type) and "denormal-fp-math-f32" (32-bit floats,
// overriding the first); an absent attribute reads as IEEE. Only the 32-bit
// float mode is written here; the general one is kept.
//
//===----------------------------------------------------------------------===//
#include "PLIX/backends/SetFunctionAttributes.h"

#include "llvm/ADT/APFloat.h"
#include "llvm/ADT/FloatingPointMode.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/Module.h"
#include "llvm/Support/CommandLine.h"

namespace Q::PLIX {

namespace {

using DenormalKind = llvm::DenormalMode::DenormalModeKind;

/// The option's value when it was given on the command line. LLVM's
/// code-generation flags register it (as a compiler does when it parses
/// LLVM's options); without them there is nothing to carry.
std::optional<DenormalKind> givenFP32DenormalMode() {
  auto &options = llvm::cl::getRegisteredOptions(llvm::cl::SubCommand::getTopLevel());
  auto found = options.find("denormal-fp-math-f32");
  if (found == options.end() || found->second->getNumOccurrences() == 0)
    return std::nullopt;
  // The code-generation flags declare it with this type.
  return static_cast<llvm::cl::opt<DenormalKind> *>(found->second)->getValue();
}

} // namespace

llvm::PreservedAnalyses SetFunctionAttributes::run(llvm::Module &module, llvm::ModuleAnalysisManager &) {
  std::optional<DenormalKind> kind = givenFP32DenormalMode();
  if (!kind)
    return llvm::PreservedAnalyses::none();
  for (llvm::Function &function : module) {
    llvm::DenormalMode current = function.getDenormalMode(llvm::APFloat::IEEEsingle());
    if (current.Output == *kind && current.Input == *kind)
      continue;
    // An invalid kind stands for the function's general mode.
    llvm::DenormalMode mode =
        *kind == llvm::DenormalMode::Invalid ? function.getDenormalModeRaw() : llvm::DenormalMode(*kind, *kind);
    function.addFnAttr("denormal-fp-math-f32", mode.str());
  }
  return llvm::PreservedAnalyses::none();
}

} // namespace Q::PLIX
