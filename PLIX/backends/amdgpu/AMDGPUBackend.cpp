//===- PLIX/backends/amdgpu/AMDGPUBackend.cpp - AMD GPU back end -----------------===//
#include "PLIX/backends/amdgpu/AMDGPUBackend.h"

#include "PLIX/backends/SanitizerPasses.h"
#include "PLIX/backends/amdgpu/ROCmDeviceLibraries.h"

#include "mlir/IR/Location.h"

#include "llvm/IR/Function.h"

namespace Q::PLIX {

// Supplies the AMD GPU answers to the back-end interface; the methods hold no state, and the
// device libraries are linked by linkROCmDeviceLibraries.
const TargetTraits *AMDGPUBackend::getTargetTraits() const { return getAMDGPUTargetTraits(); }
bool AMDGPUBackend::isGPU() const { return true; }
bool AMDGPUBackend::usesDeviceKernels() const { return true; }
// Address space 3 is the AMDGPU target's local memory, shared by one work-group.
std::optional<unsigned> AMDGPUBackend::getSharedAddressSpace() const { return 3; }
bool AMDGPUBackend::isDefaultBackend() const { return false; }

CodeGenConfig AMDGPUBackend::adjustCodeGenConfig(CodeGenConfig config) const {
  // The record is a copy, so the caller's settings stay as they were; the other members pass
  // through unchanged.
  config.first = 2;
  return config;
}

void AMDGPUBackend::addSanitizerPasses(llvm::ModulePassManager &passes, const TargetBackendOptions &options) const {
  // SanitizeThread is ignored here without an error.
  if (options.sanitizers & SanitizeAddress)
    addAddressSanitizerPass(passes);
}

Result<void> AMDGPUBackend::linkDeviceLibraries(mlir::Location location, llvm::Module &module,
                                                const TargetBackendOptions &options) const {
  return linkROCmDeviceLibraries(location, module, options);
}

void AMDGPUBackend::addTargetFunctionAttributes(llvm::Function &function) const {
  // A promise to LLVM's optimiser that the function never re-enters itself, so it must not be put
  // on recursive code.
  function.addFnAttr(llvm::Attribute::NoRecurse);
}

void AMDGPUBackend::addLinkerArguments(llvm::SmallVectorImpl<llvm::StringRef> &arguments) const {
  arguments.push_back("--no-undefined");
}

} // namespace Q::PLIX
