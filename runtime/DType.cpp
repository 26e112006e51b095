//===- runtime/DType.cpp - One-byte element-type codes --------------------===//
#include "runtime/DType.h"

#include "llvm/ADT/APFloat.h"
#include "llvm/Support/MathExtras.h"
#include "llvm/Support/raw_ostream.h"

#include <limits>

namespace Q {

/// The width exponent of an integer code.
static unsigned integerWidthLog2(DType type) { return (uint8_t(type) >> 1) & 0x2F; }

// Null means the code is not one of the floating-point types listed here; callers use that as the
// test. The result points to LLVM's own static semantics, so nobody frees it.
const llvm::fltSemantics *getDTypeFloatSemantics(DType type) {
  using llvm::APFloat;
  switch (type) {
  case DType::F4E2M1FN:
    return &APFloat::Float4E2M1FN();
  case DType::F8E8M0FNU:
    return &APFloat::Float8E8M0FNU();
  case DType::F8E3M4:
    return &APFloat::Float8E3M4();
  case DType::F8E4M3FN:
    return &APFloat::Float8E4M3FN();
  case DType::F8E4M3FNUZ:
    return &APFloat::Float8E4M3FNUZ();
  case DType::F8E5M2:
    return &APFloat::Float8E5M2();
  case DType::F8E5M2FNUZ:
    return &APFloat::Float8E5M2FNUZ();
  case DType::F16:
    return &APFloat::IEEEhalf();
  case DType::BF16:
    return &APFloat::BFloat();
  case DType::F32:
    return &APFloat::IEEEsingle();
  case DType::F64:
    return &APFloat::IEEEdouble();
  default:
    return nullptr;
  }
}

// Gives -1 for a code without a known width. A complex type counts both of its parts, so one over
// F32 has 64 bits, and an unknown base stays -1 instead of being doubled to -2.
int64_t getDTypeBitWidth(DType type) {
  if (isComplexDType(type)) {
    int64_t base = getDTypeBitWidth(getComplexBaseDType(type));
    return base < 0 ? -1 : 2 * base;
  }
  if (isIntegerDType(type))
    return int64_t(1) << integerWidthLog2(type);
  if (type == DType::Bool)
    return 8;
  if (const llvm::fltSemantics *semantics = getDTypeFloatSemantics(type))
    return llvm::APFloat::semanticsSizeInBits(*semantics);
  return -1;
}

// The Twine refers to temporary strings, so the message has to be built within this one
// expression.
static ErrorText tooLarge(DType type, uint64_t count) {
  return makeErrorMessage("the byte size of " + llvm::Twine(count) + " elements of " + getDTypeName(type) +
                          " does not fit 64 bits");
}

Result<uint64_t> getDTypeByteSize(DType type, uint64_t count) {
  if (isComplexDType(type)) {
    // Below 2^62 the doubled count cannot wrap. The call on the base type then applies its own
    // limit, and an error from there names the base type and the doubled count.
    if (count >= (uint64_t(1) << 62))
      return tooLarge(type, count);
    return getDTypeByteSize(getComplexBaseDType(type), 2 * count);
  }
  if (type == DType::Bool) {
    // One byte per element, as long as its bit count fits 64 bits.
    if (count > (uint64_t(1) << 61) - 1)
      return tooLarge(type, count);
    return count;
  }
  int64_t width = getDTypeBitWidth(type);
  // Must come before the logarithm: -1 cast to unsigned would pass for a huge width.
  if (width <= 0)
    return makeErrorMessage("element type " + getDTypeName(type) + " has no known byte size");

  // The logarithm is exact because the widths that get here are powers of two. For F32 the shift
  // is 5, so bytesShift is 2 and 3 elements take 3 << 2 = 12 bytes.
  unsigned shift = llvm::Log2_64(uint64_t(width));
  if (shift > 3) {
    unsigned bytesShift = shift - 3;
    // Keeps the byte size within the signed 64-bit range, tighter than the unsigned result needs.
    if (count > (uint64_t(std::numeric_limits<int64_t>::max()) >> bytesShift))
      return tooLarge(type, count);
    return count << bytesShift;
  }
  // Sub-byte and 8-bit types: count the bits, then round up to whole bytes
  // without ever adding to a value that may be near the top of the range.
  if (shift > 0 && count > (std::numeric_limits<uint64_t>::max() >> shift))
    return tooLarge(type, count);
  // Three 4-bit elements give 3 << 2 = 12 bits, which round up to 2 bytes.
  uint64_t bits = count << shift;
  return bits / 8 + (bits % 8 != 0 ? 1 : 0);
}

// The all-ones result is unambiguous, since no size that getDTypeByteSize accepts comes near it.
// The error text is dropped.
uint64_t getDTypeByteSizeOrMinusOne(DType type, uint64_t count) {
  Result<uint64_t> size = getDTypeByteSize(type, count);
  return size ? *size : ~uint64_t(0);
}

void printDTypeName(DType type, llvm::raw_ostream &os) {
  if (isComplexDType(type)) {
    os << "complex<";
    printDTypeName(getComplexBaseDType(type), os);
    os << ">";
    return;
  }
  if (isIntegerDType(type)) {
    // The low bit of the code selects signed; a width exponent of 5 with that bit set prints
    // "si32".
    os << ((uint8_t(type) & 1) ? "si" : "ui") << (uint64_t(1) << integerWidthLog2(type));
    return;
  }
  switch (type) {
  case DType::Invalid:
    os << "invalid";
    return;
  case DType::Bool:
    os << "bool";
    return;
  case DType::F4E2M1FN:
    os << "f4e2m1fn";
    return;
  case DType::F8E8M0FNU:
    os << "f8e8m0fnu";
    return;
  case DType::F8E3M4:
    os << "f8e3m4";
    return;
  case DType::F8E4M3FN:
    os << "f8e4m3fn";
    return;
  case DType::F8E4M3FNUZ:
    os << "f8e4m3fnuz";
    return;
  case DType::F8E5M2:
    os << "f8e5m2";
    return;
  case DType::F8E5M2FNUZ:
    os << "f8e5m2fnuz";
    return;
  case DType::F16:
    os << "f16";
    return;
  case DType::BF16:
    os << "bf16";
    return;
  case DType::F32:
    os << "f32";
    return;
  case DType::F64:
    os << "f64";
    return;
  default:
    // Widened to unsigned so that the stream prints a number, not a character.
    os << "eltType<unknown" << unsigned(uint8_t(type)) << ">";
    return;
  }
}

std::string getDTypeName(DType type) {
  std::string name;
  llvm::raw_string_ostream os(name);
  printDTypeName(type, os);
  return name;
}

} // namespace Q
