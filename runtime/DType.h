//===- runtime/DType.h - One-byte element-type codes -------------*- C++ -*-===//
//
// Tensors, shapes, dumps and the kernel compiler describe the type of one
// element with a single byte:
//   0        invalid
//   1        bool
//   bit 7    integer: bit 0 set means signed, width 2^((code >> 1) & 0x2F)
//   64, 73..82  the floating-point formats (see DType below)
//   bit 5    complex of the code with bit 5 cleared
// Every other code is unknown. The lowering of the kernel compiler reads the
// width, the semantics, the name and the MLIR type from here, so these
// helpers are the one definition of the encoding.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_RUNTIME_DTYPE_H
#define XELRT_RUNTIME_DTYPE_H

#include "runtime/Export.h"
#include "runtime/Result.h"

#include <cstdint>
#include <string>

namespace llvm {
struct fltSemantics;
class raw_ostream;
} // namespace llvm
namespace mlir {
class FloatType;
class MLIRContext;
} // namespace mlir

namespace Q {

enum class DType : uint8_t {
  Invalid = 0,
  Bool = 1,
  F4E2M1FN = 64,
  F8E8M0FNU = 73,
  F8E3M4 = 74,
  F8E4M3FN = 75,
  F8E4M3FNUZ = 76,
  F8E5M2 = 77,
  F8E5M2FNUZ = 78,
  F16 = 79,
  BF16 = 80,
  F32 = 81,
  F64 = 82,
  UI1 = 0x80,
  SI1 = 0x81,
  UI8 = 0x86,
  SI8 = 0x87,
  UI16 = 0x88,
  SI16 = 0x89,
  UI32 = 0x8A,
  SI32 = 0x8B,
  UI64 = 0x8C,
  SI64 = 0x8D,
};

constexpr uint8_t DTypeComplexBit = 0x20;
constexpr uint8_t DTypeIntegerBit = 0x80;

inline bool isComplexDType(DType type) { return uint8_t(type) & DTypeComplexBit; }
inline bool isIntegerDType(DType type) {
  return (uint8_t(type) & (DTypeIntegerBit | DTypeComplexBit)) == DTypeIntegerBit;
}
inline DType getComplexBaseDType(DType type) { return DType(uint8_t(type) & ~DTypeComplexBit); }

/// Bits per element; -1 when unknown. A complex code has twice its base's.
XELRT_API int64_t getDTypeBitWidth(DType type);

/// The LLVM semantics of a floating code (64, 73..82); null otherwise.
XELRT_API const llvm::fltSemantics *getDTypeFloatSemantics(DType type);

/// Bytes taken by \p count elements; sub-byte types round up to whole bytes.
/// Fails for codes of unknown width and when the size does not fit 64 bits.
XELRT_API Result<uint64_t> getDTypeByteSize(DType type, uint64_t count);
/// The same, with all ones in place of a failure.
XELRT_API uint64_t getDTypeByteSizeOrMinusOne(DType type, uint64_t count);

/// "bool", "si32", "f8e4m3fn", "complex<f32>", "eltType<unknown65>", ...
XELRT_API std::string getDTypeName(DType type);
XELRT_API void printDTypeName(DType type, llvm::raw_ostream &os);

/// The MLIR float type of a floating code in \p context; a null type for
/// every other code, complex codes included.
XELRT_API mlir::FloatType getMLIRFloatType(mlir::MLIRContext *context, DType type);

} // namespace Q

#endif
