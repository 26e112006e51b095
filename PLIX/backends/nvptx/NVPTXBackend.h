//===- PLIX/backends/nvptx/NVPTXBackend.h - NVIDIA GPU back end -------*- C++ -*-===//
//
// NVIDIA GPUs: the compiler's code generator writes PTX, which the CUDA
// compilation device turns into a cubin. Functions are put in a given order,
// declarations after definitions.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_BACKENDS_NVPTXBACKEND_H
#define XELRT_PLIX_BACKENDS_NVPTXBACKEND_H

#include "PLIX/backends/TargetBackend.h"

#include <cstdint>

namespace Q::PLIX {

class XELRT_API NVPTXBackend final : public TargetBackend {
public:
  /// The compile-unit emission kind of the options' debug level: 0, 1, 2, 3
  /// give no debug information, line tables, line tables, full.
  static uint64_t getDebugEmissionKind(const TargetBackendOptions &options);
  /// The debug name the PTX compiler is given: "full" for level 3,
  /// "line-tables" for 2, empty otherwise.
  static llvm::StringRef getDebugEmissionKindName(const TargetBackendOptions &options);

  const TargetTraits *getTargetTraits() const override;
  bool isGPU() const override;
  bool usesDeviceKernels() const override;
  std::optional<unsigned> getSharedAddressSpace() const override;
  bool isDefaultBackend() const override;
  bool requiresFunctionOrder() const override;
  bool requiresDeclarationOrder() const override;
  /// Definitions first, in the positions \p order gives, then declarations.
  void sortFunctions(llvm::Module &module, const llvm::StringMap<unsigned> &order) const override;
  CodeGenConfig adjustCodeGenConfig(CodeGenConfig config) const override;
  /// No sanitizer instrumentation on this target.
  void addSanitizerPasses(llvm::ModulePassManager &passes, const TargetBackendOptions &options) const override;
  /// Under line-tables debug levels, makes every line-tables-only compile unit
  /// in the module's locations a debug-directives-only one.
  void prepareMLIRModule(mlir::Operation *module, const TargetBackendOptions &options) const override;
  /// Appends SetFunctionAttributes.
  void addTargetPasses(llvm::ModulePassManager &passes) const override;
  void registerPassBuilderCallbacks(llvm::PassBuilder &builder) const override;
  void addTargetFunctionAttributes(llvm::Function &function) const override;
  /// A cubin from the PTX the compiler generates, compiled by the CUDA
  /// compilation device for the target machine's "sm_" CPU. onObject is not
  /// called.
  Result<BinaryBufferRef> emitObject(llvm::Module &module, const CodeGenRequest &request) const override;
};

} // namespace Q::PLIX

#endif
