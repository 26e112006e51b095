//===- PLIX/lowering/metal/MetalLowering.h - Apple GPUs ------- -*- C++ -*-===//
//
// The target lowering for Apple GPUs. Kernels carry the string function
// attribute "metal.kernel"="true" (through the function's passthrough list),
// the POP work-group size becomes "air.max_work_group_size", and minimum,
// maximum, conversions, atomics, rounding and "llvm.air." intrinsics lower to
// AIR functions or "llvm.rint".
// bf16 is missing on the first two GPU generations.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_LOWERING_METAL_METALLOWERING_H
#define XELRT_PLIX_LOWERING_METAL_METALLOWERING_H

#include "PLIX/lowering/TargetLowering.h"

namespace Q::PLIX {

class XELRT_API MetalLowering final : public TargetLowering {
public:
  const TargetTraits *getTargetTraits() const override;
  void populateLoweringPatterns(mlir::RewritePatternSet &patterns,
                                mlir::LLVMTypeConverter &typeConverter) const override;
  void populateSymbolLoweringPatterns(mlir::RewritePatternSet &patterns, mlir::LLVMTypeConverter &typeConverter,
                                      mlir::SymbolTable &symbols) const override;
  bool hasCustomLowering(mlir::Operation *op) const override;
  bool isBarrier(mlir::Operation *op) const override;
  void markKernel(mlir::LLVM::LLVMFuncOp function) const override;
  mlir::Type getIndirectArgType(mlir::Type type) const override;
  mlir::Type getIndirectPointerArgType(mlir::Type type, unsigned addressSpace) const override;
  bool isGPU() const override;
  mlir::LogicalResult verifyOperation(mlir::Operation *op) const override;
  mlir::LogicalResult translateDialectAttribute(mlir::Operation *op, mlir::NamedAttribute attribute,
                                                mlir::NamedAttrList &functionAttributes,
                                                llvm::SmallVectorImpl<mlir::Attribute> &extraEntries,
                                                bool *handled) const override;
  bool isDTypeUnsupported(DType dtype, TargetDescriptionHandle target) const override;
  bool supportsDirectIntFloatCast(DType from, DType to) const override;
  bool isDefaultLowering() const override;
};

} // namespace Q::PLIX

#endif
