//===- PLIX/backends/metal/MetalBackend.cpp - Apple GPU back end ----------===//
#include "PLIX/backends/metal/MetalBackend.h"

#include "PLIX/backends/SanitizerPasses.h"
#include "PLIX/backends/UnbuiltOperation.h"

#include "llvm/IR/Function.h"

namespace Q::PLIX {

static constexpr llvm::StringLiteral Name = "MetalBackend";

const TargetTraits *MetalBackend::getTargetTraits() const { return getMetalTargetTraits(); }
int MetalBackend::getFramePointerKind(const TargetBackendOptions &) const { return 0; }
bool MetalBackend::isGPU() const { return true; }
bool MetalBackend::usesDeviceKernels() const { return true; }
std::optional<unsigned> MetalBackend::getSharedAddressSpace() const { return 3; }
bool MetalBackend::isDefaultBackend() const { return false; }

CodeGenConfig MetalBackend::adjustCodeGenConfig(CodeGenConfig config) const {
  config.first = 2;
  return config;
}

void MetalBackend::addSanitizerPasses(llvm::ModulePassManager &passes, const TargetBackendOptions &options) const {
  if (options.sanitizers & SanitizeAddress)
    addAddressSanitizerPass(passes);
}

TargetBackendOptions MetalBackend::getCodeGenOptions(const TargetBackendOptions &, llvm::StringRef) const {
  reportUnbuiltOperation(Name, "getCodeGenOptions");
}

void MetalBackend::prepareLLVMModule(llvm::Module &, const llvm::TargetMachine &, llvm::StringRef) const {
  reportUnbuiltOperation(Name, "prepareLLVMModule");
}

void MetalBackend::writeBitcode(const llvm::Module &, llvm::raw_ostream &) const {
  reportUnbuiltOperation(Name, "writeBitcode");
}

bool MetalBackend::addModulePasses(llvm::ModulePassManager &) const { reportUnbuiltOperation(Name, "addModulePasses"); }

// The target's own passes are not built yet, so there is nothing to hook
// in; a compiler that registers every back end at start-up goes on.
void MetalBackend::registerPassBuilderCallbacks(llvm::PassBuilder &) const {}

void MetalBackend::addTargetFunctionAttributes(llvm::Function &function) const {
  function.addFnAttr(llvm::Attribute::NoRecurse);
}

Result<BinaryBufferRef> MetalBackend::emitAssembly(llvm::Module &, const CodeGenRequest &) const {
  return unbuiltOperationError(Name, "emitAssembly");
}

Result<BinaryBufferRef> MetalBackend::emitObject(llvm::Module &, const CodeGenRequest &) const {
  return unbuiltOperationError(Name, "emitObject");
}

Result<BinaryBufferRef> MetalBackend::createArchive(llvm::ArrayRef<BinaryBufferRef>) const {
  return unbuiltOperationError(Name, "createArchive");
}

} // namespace Q::PLIX
