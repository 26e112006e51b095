//===- PLIX/lowering/DTypeNames.cpp - Names of element types in kernels ---===//
#include "PLIX/lowering/DTypeNames.h"

#include "mlir/IR/BuiltinTypes.h"

namespace Q::PLIX {
namespace {

/// 2 to the power of the width field of an integer code.
uint64_t integerWidth(uint8_t code) { return uint64_t(1) << ((code >> 1) & 0x2F); }

// Turns one-byte element-type codes into kernel names, C type names and builtin MLIR types. Each
// conversion tests the special low codes first, then the floating or integer families, and ends in
// a fallback: the common name, no name, or a null type. For integers, the low bit of the code
// tells signed from unsigned and integerWidth supplies the bit count.
const char *longName(uint8_t code) {
  switch (code) {
  case 64:
    return "float4_e2m1fn";
  case 73:
    return "float8_e8m0fnu";
  case 74:
    return "float8_e3m4";
  case 75:
    return "float8_e4m3fn";
  case 76:
    return "float8_e4m3fnuz";
  case 77:
    return "float8_e5m2";
  case 78:
    return "float8_e5m2fnuz";
  case 79:
    return "float16";
  case 80:
    return "bfloat16";
  case 81:
    return "float32";
  case 82:
    return "float64";
  case 128:
    return "_uint1";
  case 130:
    return "_uint2";
  case 132:
    return "_uint4";
  case 134:
    return "uint8";
  case 135:
    return "int8";
  case 136:
    return "uint16";
  case 137:
    return "int16";
  case 138:
    return "uint32";
  case 139:
    return "int32";
  case 140:
    return "uint64";
  case 141:
    return "int64";
  case 142:
    return "uint128";
  case 143:
    return "int128";
  case 144:
    return "uint256";
  case 145:
    return "int256";
  default:
    return nullptr;
  }
}

} // namespace

std::string getKernelDTypeName(DType dtype, bool longForm) {
  uint8_t code = uint8_t(dtype);
  switch (code) {
  case 2:
    return "address";
  case 3:
    return longForm ? "int" : "index";
  case 4:
    return longForm ? "uint" : "uindex";
  default:
    break;
  }
  // Codes missing from the long table, such as 1, fall through to the common name, so a long-form
  // request still yields a name.
  if (longForm)
    if (const char *name = longName(code))
      return name;
  return getDTypeName(dtype);
}

std::string getDTypeDebugName(DType dtype) { return "plix.dtype." + getKernelDTypeName(dtype, false); }

std::optional<std::string> getDTypeCTypeName(DType dtype) {
  uint8_t code = uint8_t(dtype);
  if (code == 2)
    return std::string("void *");
  if (code == 1)
    return std::string("bool");
  if (isIntegerDType(dtype)) {
    uint64_t width = integerWidth(code);
    // Widths without a C type here are refused: code 132 is 4 bits wide and code 142 is 128.
    if (width < 8 || width > 64)
      return std::nullopt;
    // Code 134 is even and 8 bits wide, giving "uint8_t"; 135 is odd, giving "int8_t".
    return std::string((code & 1) ? "" : "u") + "int" + std::to_string(width) + "_t";
  }
  // Only the floating formats themselves: a complex code is no float.
  if (isFloatingDType(dtype)) {
    int64_t bits = getDTypeBitWidth(dtype);
    if (bits == 32)
      return std::string("float");
    if (bits == 64)
      return std::string("double");
  }
  // Floating formats of other widths, such as float16, end here as well.
  return std::nullopt;
}

mlir::Type getMLIRTypeForDType(DType dtype, mlir::MLIRContext *context) {
  uint8_t code = uint8_t(dtype);
  // MLIR's index type carries no sign, so the signed and unsigned index codes share it.
  if (code == 3 || code == 4)
    return mlir::IndexType::get(context);
  if (code == 1)
    return mlir::IntegerType::get(context, 1);
  if (isFloatingDType(dtype))
    return getMLIRFloatType(context, dtype);
  if (isIntegerDType(dtype)) {
    uint64_t width = integerWidth(code);
    // The width is compared while still 64 bits wide, before the cast to unsigned below, because
    // IntegerType cannot hold more than kMaxWidth bits.
    if (width > mlir::IntegerType::kMaxWidth)
      return {};
    // Both the top and the low bit must be set: 135 is 0x87 and counts as signed, while 134 is
    // 0x86 and does not.
    bool isSigned = (code & 0x81) == 0x81;
    return mlir::IntegerType::get(context, unsigned(width),
                                  isSigned ? mlir::IntegerType::Signed : mlir::IntegerType::Unsigned);
  }
  return {};
}

} // namespace Q::PLIX
