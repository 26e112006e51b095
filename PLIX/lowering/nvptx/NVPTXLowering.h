//===- PLIX/lowering/nvptx/NVPTXLowering.h - NVIDIA GPUs ------------ -*- C++ -*-===//
//
// The target lowering for NVIDIA GPUs: kernels carry "nvvm.kernel",
// aggregate arguments go by value and grid-constant arguments are aligned to
// 64 bytes; casts between f32 or f16 and the 8-bit float formats become PTX
// conversions on GPUs that have them, and abs of f16 and bf16 the NVVM fabs.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_LOWERING_NVPTXLOWERING_H
#define XELRT_PLIX_LOWERING_NVPTXLOWERING_H

#include "PLIX/lowering/TargetLowering.h"

namespace Q::PLIX {

class XELRT_API NVPTXLowering final : public TargetLowering {
public:
  const TargetTraits *getTargetTraits() const override;
  void populateLoweringPatterns(mlir::RewritePatternSet &patterns,
                                mlir::LLVMTypeConverter &typeConverter) const override;
  bool isBarrier(mlir::Operation *op) const override;
  void markKernel(mlir::LLVM::LLVMFuncOp function) const override;
  bool isKernel(mlir::LLVM::LLVMFuncOp function) const override;
  llvm::StringRef getKernelAggregateArgAttrName() const override;
  mlir::Type getIndirectArgType(mlir::Type type) const override;
  bool isGPU() const override;
  mlir::LogicalResult verifyOperation(mlir::Operation *op) const override;
  void convertArgumentAttribute(mlir::Operation *function, mlir::NamedAttribute attribute,
                                mlir::NamedAttrList &result) const override;
  void forEachNativeCast(TargetDescriptionHandle target,
                         llvm::function_ref<void(DType from, DType to)> callback) const override;
  std::optional<std::string> getCTypeName(DType dtype) const override;
  mlir::Attribute getDebugType(mlir::MLIRContext *context, DType dtype) const override;
  bool isDefaultLowering() const override;
};

/// The target is an NVIDIA GPU that converts the 8-bit float formats in
/// hardware: sm_90, sm_100, sm_101, sm_103, sm_120, each also with the "a"
/// suffix.
XELRT_API bool supportsNativeFP8Conversion(TargetDescriptionHandle target);

} // namespace Q::PLIX

#endif
