//===- PLIX/lowering/DTypeNames.h - Names of element types in kernels -*- C++ -*-===//
//
// The names under which element-type codes appear in generated kernels: the
// short and long kernel names, the debug-attribute names, the C type names,
// and the builtin MLIR type of each code.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_LOWERING_DTYPENAMES_H
#define XELRT_PLIX_LOWERING_DTYPENAMES_H

#include "runtime/DType.h"
#include "runtime/Export.h"

#include <optional>
#include <string>

namespace mlir {
class MLIRContext;
class Type;
} // namespace mlir

namespace Q::PLIX {

/// "address", "index" and "uindex" in the short form ("int", "uint" for the
/// last two in the long form); the long form spells the floating formats and
/// unsigned and signed integers out ("float32", "uint8", "_uint1"); every
/// other code has its common name.
XELRT_API std::string getKernelDTypeName(DType dtype, bool longForm);
/// "plix.dtype." followed by the short kernel name.
XELRT_API std::string getDTypeDebugName(DType dtype);
/// "void *", "bool", "uint8_t" .. "int64_t", "float", "double"; none for any
/// other code.
XELRT_API std::optional<std::string> getDTypeCTypeName(DType dtype);
/// index for index codes, i1 for bool, the float type of a floating format,
/// a signed or unsigned integer type for an integer code; null otherwise.
XELRT_API mlir::Type getMLIRTypeForDType(DType dtype, mlir::MLIRContext *context);

/// Exactly the floating formats (64 and 73 to 82); complex codes are not.
inline bool isFloatingDType(DType dtype) {
  uint8_t code = uint8_t(dtype);
  return code == 64 || (code >= 73 && code <= 82);
}

} // namespace Q::PLIX

#endif
