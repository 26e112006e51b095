//===- PLIX/backends/NVPTXBackend.h - NVIDIA GPU back end -------*- C++ -*-===//
//
// NVIDIA GPUs: the compiler's code generator writes PTX, which the CUDA
// compilation device turns into a cubin. Functions are put in a given order,
// declarations after definitions.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_BACKENDS_NVPTXBACKEND_H
#define XELRT_PLIX_BACKENDS_NVPTXBACKEND_H

#include "PLIX/backends/TargetBackend.h"

namespace Q::PLIX {

class XELRT_API NVPTXBackend final : public TargetBackend {
public:
  const TargetTraits *getTargetTraits() const override;
  bool isGPU() const override;
  bool usesDeviceKernels() const override;
  std::optional<unsigned> getSharedAddressSpace() const override;
  bool isDefaultBackend() const override;
  bool requiresFunctionOrder() const override;
  bool requiresDeclarationOrder() const override;
  void sortFunctions(llvm::Module &module, const llvm::StringMap<unsigned> &order) const override;
  CodeGenConfig adjustCodeGenConfig(CodeGenConfig config) const override;
  /// No sanitizer instrumentation on this target.
  void addSanitizerPasses(llvm::ModulePassManager &passes, const TargetBackendOptions &options) const override;
  void prepareMLIRModule(mlir::Operation *module, const TargetBackendOptions &options) const override;
  void addTargetPasses(llvm::ModulePassManager &passes) const override;
  void registerPassBuilderCallbacks(llvm::PassBuilder &builder) const override;
  void addTargetFunctionAttributes(llvm::Function &function) const override;
  /// A cubin from the PTX the compiler generates.
  Result<BinaryBufferRef> emitObject(llvm::Module &module, const CodeGenRequest &request) const override;
};

} // namespace Q::PLIX

#endif
