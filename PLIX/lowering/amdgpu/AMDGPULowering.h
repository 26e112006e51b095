//===- PLIX/lowering/amdgpu/AMDGPULowering.h - AMD GPUs -------------- -*- C++ -*-===//
//
// The target lowering for AMD GPUs: kernels use the AMDGPU kernel calling
// convention, aggregate arguments go by reference in the constant address
// space, the ROCDL flat work-group size becomes a function attribute, and
// casts between f32 and the 8-bit float formats become the conversion
// instructions of the GPUs that have them (f32 to bf16 a rounding sequence
// on gfx942).
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_LOWERING_AMDGPULOWERING_H
#define XELRT_PLIX_LOWERING_AMDGPULOWERING_H

#include "PLIX/lowering/TargetLowering.h"

namespace Q::PLIX {

class XELRT_API AMDGPULowering final : public TargetLowering {
public:
  const TargetTraits *getTargetTraits() const override;
  void populateLoweringPatterns(mlir::RewritePatternSet &patterns,
                                mlir::LLVMTypeConverter &typeConverter) const override;
  void markKernel(mlir::LLVM::LLVMFuncOp function) const override;
  bool isKernel(mlir::LLVM::LLVMFuncOp function) const override;
  llvm::StringRef getKernelAggregateArgAttrName() const override;
  mlir::Type getIndirectArgType(mlir::Type type) const override;
  bool isGPU() const override;
  mlir::LogicalResult verifyOperation(mlir::Operation *op) const override;
  void finalizeKernelSignature(mlir::LLVM::LLVMFuncOp function) const override;
  mlir::LogicalResult translateDialectAttribute(mlir::Operation *op, mlir::NamedAttribute attribute,
                                                mlir::NamedAttrList &functionAttributes,
                                                llvm::SmallVectorImpl<mlir::Attribute> &extraEntries,
                                                bool *handled) const override;
  void forEachNativeCast(TargetDescriptionHandle target,
                         llvm::function_ref<void(DType from, DType to)> callback) const override;
  bool isDefaultLowering() const override;
};

} // namespace Q::PLIX

#endif
