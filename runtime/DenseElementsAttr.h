//===- runtime/DenseElementsAttr.h - Constant elements as raw bytes -*- C++ -*-===//
//
// Constant vectors and tensors for the lowering of POP operations, built as
// the kernel compiler's element attribute (Q::ArrayElementsAttr over a
// Q::PrimitiveArrayAttr of raw bytes), uniqued per context: equal values of
// the same shaped type give the same attribute object.
//
// Each element takes ceil(width / 8) bytes, little-endian. One value makes a
// splat; otherwise there is one value per element.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_RUNTIME_DENSEELEMENTSATTR_H
#define XELRT_RUNTIME_DENSEELEMENTSATTR_H

#include "runtime/Export.h"

#include <cstddef>

namespace llvm {
class APFloat;
class APInt;
} // namespace llvm
namespace mlir {
class Attribute;
class ShapedType;
} // namespace mlir

namespace Q {

/// Floating-point elements, each already in the element type's semantics.
/// Null when the type is not a static shape of a floating type, when a value
/// has other semantics, when \p count is neither 1 nor the element count, or
/// when the compiler's attributes are not loaded in the type's context.
XELRT_API mlir::Attribute buildDenseElementsAttr(mlir::ShapedType type, const llvm::APFloat *values, size_t count);

/// Integer or index elements, each exactly as wide as the element type (64
/// bits for an index); null in the same cases.
XELRT_API mlir::Attribute buildDenseElementsAttr(mlir::ShapedType type, const llvm::APInt *values, size_t count);

} // namespace Q

#endif
