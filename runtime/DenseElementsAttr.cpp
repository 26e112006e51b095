//===- runtime/DenseElementsAttr.cpp - Constant elements as raw bytes -----===//
//
// The two attribute classes are the kernel compiler's: this file keeps a
// light view of each over the shared storage, with the identity resolved by
// the compiler's class name, so the uniquer hands both sides the same object.
//
//===----------------------------------------------------------------------===//
#include "runtime/DenseElementsAttr.h"

#include "runtime/MLIRTypeIdentity.h"

#include "platform/plix/PLIXNames.h"
#include "platform/plix/PLIXStorage.h"

#include "mlir/IR/AttributeSupport.h"
#include "mlir/IR/BuiltinTypes.h"
#include "llvm/ADT/APFloat.h"
#include "llvm/ADT/SmallVector.h"

namespace Q {

class PrimitiveArrayAttr
    : public mlir::Attribute::AttrBase<PrimitiveArrayAttr, mlir::Attribute, detail::PrimitiveArrayAttrStorage> {
public:
  using Base::Base;
  static constexpr llvm::StringLiteral name = PLIX::names::PrimitiveArrayAttr;
};

class ArrayElementsAttr
    : public mlir::Attribute::AttrBase<ArrayElementsAttr, mlir::Attribute, detail::ArrayElementsAttrStorage> {
public:
  using Base::Base;
  static constexpr llvm::StringLiteral name = PLIX::names::ArrayElementsAttr;
};

} // namespace Q

XELRT_TYPE_ID_BY_NAME(Q::PrimitiveArrayAttr)
XELRT_TYPE_ID_BY_NAME(Q::ArrayElementsAttr)

namespace Q {
namespace {

bool compilerAttributesLoaded(mlir::MLIRContext *context) {
  return isRegisteredAttribute<PrimitiveArrayAttr>(context) && isRegisteredAttribute<ArrayElementsAttr>(context);
}

/// Packs \p count bit patterns (from \p patternOf, already at their final
/// width) into ceil(width / 8) little-endian bytes each and builds the
/// uniqued attributes.
template <typename PatternOf>
mlir::Attribute packElements(mlir::ShapedType type, unsigned width, size_t count, PatternOf patternOf) {
  mlir::MLIRContext *context = type.getContext();
  if (!compilerAttributesLoaded(context))
    return {};
  // A count other than 1 or the element count would leave readers of the
  // attribute reading past its bytes.
  if (count != 1 && count != size_t(type.getNumElements()))
    return {};
  size_t elementBytes = (width + 7) / 8;
  llvm::SmallVector<char, 64> bytes(count * elementBytes, 0);
  for (size_t i = 0; i < count; ++i) {
    std::optional<llvm::APInt> pattern = patternOf(i);
    if (!pattern)
      return {};
    llvm::APInt low = pattern->zextOrTrunc(unsigned(elementBytes * 8));
    for (size_t b = 0; b < elementBytes; ++b)
      bytes[i * elementBytes + b] = char(low.extractBitsAsZExtValue(8, unsigned(b * 8)));
  }
  auto data = PrimitiveArrayAttr::get(context, llvm::ArrayRef<char>(bytes.data(), bytes.size()), type);
  return ArrayElementsAttr::get(context, type, mlir::Attribute(data));
}

} // namespace

mlir::Attribute buildDenseElementsAttr(mlir::ShapedType type, const llvm::APFloat *values, size_t count) {
  if (!type || !type.hasStaticShape() || (count && !values))
    return {};
  auto floatType = llvm::dyn_cast<mlir::FloatType>(type.getElementType());
  if (!floatType)
    return {};
  const llvm::fltSemantics &semantics = floatType.getFloatSemantics();
  unsigned width = floatType.getWidth();
  unsigned semanticsBits = llvm::APFloat::getSizeInBits(semantics);
  unsigned patternBits = std::max(width, semanticsBits);
  bool isBF16 = floatType.isBF16();
  return packElements(type, width, count, [&](size_t i) -> std::optional<llvm::APInt> {
    if (&values[i].getSemantics() != &semantics)
      return std::nullopt;
    llvm::APInt pattern = values[i].bitcastToAPInt();
    if (isBF16)
      return pattern;
    // A format narrower than its storage keeps its bits at the top.
    return pattern.zext(patternBits).shl(patternBits - semanticsBits);
  });
}

mlir::Attribute buildDenseElementsAttr(mlir::ShapedType type, const llvm::APInt *values, size_t count) {
  if (!type || !type.hasStaticShape() || (count && !values))
    return {};
  mlir::Type element = type.getElementType();
  if (!element.isIntOrIndex())
    return {};
  unsigned width = element.isIndex() ? 64 : element.getIntOrFloatBitWidth();
  return packElements(type, width, count, [&](size_t i) -> std::optional<llvm::APInt> {
    if (values[i].getBitWidth() != width)
      return std::nullopt;
    return values[i];
  });
}

} // namespace Q
