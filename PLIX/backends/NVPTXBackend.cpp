//===- PLIX/backends/NVPTXBackend.cpp - NVIDIA GPU back end ---------------===//
#include "PLIX/backends/NVPTXBackend.h"

#include "PLIX/backends/UnbuiltOperation.h"

#include "llvm/IR/Function.h"

namespace Q::PLIX {

// Answers the compiler's questions about NVIDIA GPUs with fixed values that depend on no module or
// option, so the query methods can be called in any order. The class keeps no state here; this
// constant is the label passed along with an operation's name when that operation is reported as
// unbuilt.
static constexpr llvm::StringLiteral Name = "NVPTXBackend";

const TargetTraits *NVPTXBackend::getTargetTraits() const { return getNVPTXTargetTraits(); }
bool NVPTXBackend::isGPU() const { return true; }
bool NVPTXBackend::usesDeviceKernels() const { return true; }
// In LLVM's NVPTX numbering, address space 3 is the shared memory of a thread block, while 0 is
// the generic space.
std::optional<unsigned> NVPTXBackend::getSharedAddressSpace() const { return 3; }
bool NVPTXBackend::isDefaultBackend() const { return false; }
bool NVPTXBackend::requiresFunctionOrder() const { return true; }
bool NVPTXBackend::requiresDeclarationOrder() const { return true; }

void NVPTXBackend::sortFunctions(llvm::Module &, const llvm::StringMap<unsigned> &) const {
  reportUnbuiltOperation(Name, "sortFunctions");
}

// The configuration arrives by value, so the caller's copy stays as it was and the result must be
// used. Whatever first held is overwritten; the other settings pass through.
CodeGenConfig NVPTXBackend::adjustCodeGenConfig(CodeGenConfig config) const {
  config.first = 2;
  return config;
}

void NVPTXBackend::addSanitizerPasses(llvm::ModulePassManager &, const TargetBackendOptions &) const {}

void NVPTXBackend::prepareMLIRModule(mlir::Operation *, const TargetBackendOptions &) const {
  reportUnbuiltOperation(Name, "prepareMLIRModule");
}

void NVPTXBackend::addTargetPasses(llvm::ModulePassManager &) const { reportUnbuiltOperation(Name, "addTargetPasses"); }

// The target's own passes are not built yet, so there is nothing to hook
// in; a compiler that registers every back end at start-up goes on.
void NVPTXBackend::registerPassBuilderCallbacks(llvm::PassBuilder &) const {}

void NVPTXBackend::addTargetFunctionAttributes(llvm::Function &function) const {
  // This promises LLVM that the function never re-enters itself, directly or through a callee;
  // optimisations may rely on it, so a recursive function must not be passed here.
  function.addFnAttr(llvm::Attribute::NoRecurse);
}

Result<BinaryBufferRef> NVPTXBackend::emitObject(llvm::Module &, const CodeGenRequest &) const {
  return unbuiltOperationError(Name, "emitObject");
}

} // namespace Q::PLIX
