//===- PLIX/backends/amdgpu/AMDGPUBackend.h - AMD GPU back end ---------*- C++ -*-===//
//
// AMD GPUs through LLVM's AMDGPU code generator: the device libraries are
// linked into the module before code generation, emission is the host
// default, and linking asks for "--no-undefined".
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_BACKENDS_AMDGPUBACKEND_H
#define XELRT_PLIX_BACKENDS_AMDGPUBACKEND_H

#include "PLIX/backends/TargetBackend.h"

namespace Q::PLIX {

class XELRT_API AMDGPUBackend final : public TargetBackend {
public:
  const TargetTraits *getTargetTraits() const override;
  bool isGPU() const override;
  bool usesDeviceKernels() const override;
  std::optional<unsigned> getSharedAddressSpace() const override;
  bool isDefaultBackend() const override;
  CodeGenConfig adjustCodeGenConfig(CodeGenConfig config) const override;
  /// The address sanitizer only.
  void addSanitizerPasses(llvm::ModulePassManager &passes, const TargetBackendOptions &options) const override;
  Result<void> linkDeviceLibraries(mlir::Location location, llvm::Module &module,
                                   const TargetBackendOptions &options) const override;
  void addTargetFunctionAttributes(llvm::Function &function) const override;
  void addLinkerArguments(llvm::SmallVectorImpl<llvm::StringRef> &arguments) const override;
};

} // namespace Q::PLIX

#endif
