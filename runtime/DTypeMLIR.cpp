//===- runtime/DTypeMLIR.cpp - MLIR float types of element-type codes -----===//
//
// Kept apart from DType.cpp so only this file pays for the MLIR headers.
//
//===----------------------------------------------------------------------===//
#include "runtime/DType.h"

#include "mlir/IR/BuiltinTypes.h"

namespace Q {

mlir::FloatType getMLIRFloatType(mlir::MLIRContext *context, DType type) {
  switch (type) {
  case DType::F4E2M1FN:
    return mlir::Float4E2M1FNType::get(context);
  case DType::F8E8M0FNU:
    return mlir::Float8E8M0FNUType::get(context);
  case DType::F8E3M4:
    return mlir::Float8E3M4Type::get(context);
  case DType::F8E4M3FN:
    return mlir::Float8E4M3FNType::get(context);
  case DType::F8E4M3FNUZ:
    return mlir::Float8E4M3FNUZType::get(context);
  case DType::F8E5M2:
    return mlir::Float8E5M2Type::get(context);
  case DType::F8E5M2FNUZ:
    return mlir::Float8E5M2FNUZType::get(context);
  case DType::F16:
    return mlir::Float16Type::get(context);
  case DType::BF16:
    return mlir::BFloat16Type::get(context);
  case DType::F32:
    return mlir::Float32Type::get(context);
  case DType::F64:
    return mlir::Float64Type::get(context);
  default:
    return {};
  }
}

} // namespace Q
