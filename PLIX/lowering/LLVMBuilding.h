//===- PLIX/lowering/LLVMBuilding.h - Small LLVM-dialect builders -*- C++ -*-===//
//
// What the GPU conversion patterns build again and again: lanes taken from
// and put into vectors at constant i32 indices, inline assembly without side
// effects, intrinsic calls, the target description the compiler's type
// converter carries, and what a float cast converts. Internal to the
// lowerings.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_LOWERING_LLVMBUILDING_H
#define XELRT_PLIX_LOWERING_LLVMBUILDING_H

#include "PLIX/lowering/DTypeNames.h"
#include "PLIX/lowering/PLIXHelpers.h"
#include "PLIX/lowering/POPOperations.h"

#include "platform/plix/KernelTypeConverter.h"

#include "mlir/Dialect/LLVMIR/LLVMDialect.h"
#include "mlir/IR/Builders.h"
#include "mlir/IR/Operation.h"

#include <optional>

namespace Q::PLIX::lowering {

inline mlir::Value i32Constant(mlir::OpBuilder &builder, mlir::Location loc, int32_t value) {
  return mlir::LLVM::ConstantOp::create(builder, loc, builder.getI32Type(), builder.getI32IntegerAttr(value));
}

inline mlir::Value extractLane(mlir::OpBuilder &builder, mlir::Location loc, mlir::Value vector, int64_t lane) {
  return mlir::LLVM::ExtractElementOp::create(builder, loc, vector, i32Constant(builder, loc, int32_t(lane)));
}

inline mlir::Value insertLane(mlir::OpBuilder &builder, mlir::Location loc, mlir::Value vector, mlir::Value element,
                              int64_t lane) {
  return mlir::LLVM::InsertElementOp::create(builder, loc, vector, element, i32Constant(builder, loc, int32_t(lane)));
}

/// Inline assembly in the AT&T dialect (0), without side effects.
inline mlir::Value inlineAsm(mlir::OpBuilder &builder, mlir::Location loc, mlir::Type result, mlir::ValueRange operands,
                             llvm::StringRef text, llvm::StringRef constraints) {
  auto dialect = mlir::LLVM::AsmDialectAttr::get(builder.getContext(), mlir::LLVM::AsmDialect::AD_ATT);
  return mlir::LLVM::InlineAsmOp::create(builder, loc, result, operands, text, constraints,
                                         /*has_side_effects=*/false, /*is_align_stack=*/false,
                                         mlir::LLVM::tailcallkind::TailCallKind::None, dialect,
                                         /*operand_attrs=*/mlir::ArrayAttr())
      .getResult(0);
}

inline mlir::Value callIntrinsic(mlir::OpBuilder &builder, mlir::Location loc, mlir::Type result, llvm::StringRef name,
                                 mlir::ValueRange operands) {
  return mlir::LLVM::CallIntrinsicOp::create(builder, loc, result, builder.getStringAttr(name), operands).getResult(0);
}

/// The target description behind the compiler's type converter; null without
/// target.
inline TargetDescriptionHandle targetOf(const mlir::TypeConverter *converter) {
  if (!converter)
    return nullptr;
  TargetDescriptionHandle handle = static_cast<const KernelTypeConverter *>(converter)->getTargetDescription();
  return handle && *handle ? handle : nullptr;
}

/// Whether \p type is an integer of \p bits, or a vector of \p lanes such
/// integers when \p lanes is above 1.
inline bool isIntegerLanes(mlir::Type type, int64_t lanes, unsigned bits) {
  if (lanes == 1)
    return type && type.isInteger(bits);
  auto vector = llvm::dyn_cast_or_null<mlir::VectorType>(type);
  return vector && vector.getRank() == 1 && !vector.isScalable() && vector.getNumElements() == lanes &&
         vector.getElementType().isInteger(bits);
}

/// Whether \p type is \p element, or a vector of \p lanes of it when \p lanes
/// is above 1.
inline bool isLanesOf(mlir::Type type, int64_t lanes, mlir::Type element) {
  if (lanes == 1)
    return type == element;
  auto vector = llvm::dyn_cast_or_null<mlir::VectorType>(type);
  return vector && vector.getRank() == 1 && !vector.isScalable() && vector.getNumElements() == lanes &&
         vector.getElementType() == element;
}

/// The value of the cast's first inherent attribute is set.
inline bool hasFirstInherentAttribute(mlir::Operation *op) {
  std::optional<mlir::RegisteredOperationName> info = op->getRegisteredInfo();
  if (!info || info->getAttributeNames().empty())
    return false;
  return bool(op->getInherentAttr(info->getAttributeNames().front()).value_or(mlir::Attribute()));
}

/// A "pop.cast" between two floating formats over a known number of lanes.
struct FloatCast {
  DType source;
  DType result;
  int64_t lanes;
  /// The cast's result type as the type converter gives it; null when it
  /// gives none.
  mlir::Type converted;
};

/// What \p op converts, when it is a one-operand "pop.cast" between floating
/// formats whose source and result have the same known lane count.
inline std::optional<FloatCast> matchFloatCast(mlir::Operation *op, llvm::ArrayRef<mlir::Value> operands,
                                               const mlir::TypeConverter *converter) {
  if (!isPOPOperation(op, POPOperation::Cast) || operands.size() != 1 || op->getNumResults() != 1)
    return std::nullopt;
  mlir::Type sourceType = op->getOperand(0).getType();
  mlir::Type resultType = op->getResult(0).getType();
  std::optional<DType> source = getDTypeOf(sourceType);
  std::optional<DType> result = getDTypeOf(resultType);
  if (!source || !result || !isFloatingDType(*source) || !isFloatingDType(*result))
    return std::nullopt;
  std::optional<int64_t> lanes = getSIMDWidth(sourceType);
  if (!lanes || getSIMDWidth(resultType) != lanes || *lanes < 1)
    return std::nullopt;
  return FloatCast{*source, *result, *lanes, converter->convertType(resultType)};
}

} // namespace Q::PLIX::lowering

#endif
