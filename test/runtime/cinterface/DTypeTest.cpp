//===- test/runtime/cinterface/DTypeTest.cpp - Element-type codes -----------------===//
#include "runtime/DType.h"

#include "mlir/IR/BuiltinTypes.h"
#include "mlir/IR/MLIRContext.h"
#include "llvm/ADT/APFloat.h"
#include "llvm/Support/raw_ostream.h"

#include <gtest/gtest.h>

using namespace Q;

namespace {

// All ones marks a table row with no byte size. It is also the value getDTypeByteSizeOrMinusOne
// must return on failure, so ByteSizes compares against it directly. No row that expects success
// may use it as its size.
constexpr uint64_t Fails = ~uint64_t(0);

struct NameCase {
  uint8_t code;
  const char *name;
  // -1 marks a code without a known width. A complex code counts both of its parts, so
  // complex<si16> is 2 * 16 = 32, and complex<invalid> stays at -1.
  int64_t bits;
};

// Every named code, the integer family, complex codes and unknown ones.
const NameCase NameCases[] = {
    {0, "invalid", -1},
    {1, "bool", 8},
    {0x80, "ui1", 1},
    {0x81, "si1", 1},
    {0x86, "ui8", 8},
    {0x87, "si8", 8},
    {0x88, "ui16", 16},
    {0x89, "si16", 16},
    {0x8A, "ui32", 32},
    {0x8B, "si32", 32},
    {0x8C, "ui64", 64},
    {0x8D, "si64", 64},
    {0x82, "ui2", 2},
    {0x85, "si4", 4},
    {0x8F, "si128", 128},
    {64, "f4e2m1fn", 4},
    {73, "f8e8m0fnu", 8},
    {74, "f8e3m4", 8},
    {75, "f8e4m3fn", 8},
    {76, "f8e4m3fnuz", 8},
    {77, "f8e5m2", 8},
    {78, "f8e5m2fnuz", 8},
    {79, "f16", 16},
    {80, "bf16", 16},
    {81, "f32", 32},
    {82, "f64", 64},
    {0xA9, "complex<si16>", 32},
    {0x21, "complex<bool>", 16},
    {0x20, "complex<invalid>", -1},
    {0x71, "complex<f32>", 64},
    {0x60, "complex<f4e2m1fn>", 8},
    {2, "eltType<unknown2>", -1},
    {31, "eltType<unknown31>", -1},
    {63, "complex<eltType<unknown31>>", -1}, // bit 5 makes any code complex
    {65, "eltType<unknown65>", -1},
    {72, "eltType<unknown72>", -1},
    {83, "eltType<unknown83>", -1},
    {0x5F, "eltType<unknown95>", -1},
    {0x22, "complex<eltType<unknown2>>", -1},
};

// Checks the returned name and the printed name against the same string, so the two ways of naming
// a code can't drift apart. The printed string is read without a flush, which relies on the stream
// writing straight through.
TEST(DTypeTest, NamesAndBitWidths) {
  for (const NameCase &c : NameCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(getDTypeName(DType(c.code)), c.name);
    EXPECT_EQ(getDTypeBitWidth(DType(c.code)), c.bits);
    std::string printed;
    llvm::raw_string_ostream os(printed);
    printDTypeName(DType(c.code), os);
    EXPECT_EQ(printed, c.name);
  }
}

struct SizeCase {
  uint8_t code;
  uint64_t count;
  uint64_t bytes; // Fails: no byte size
};

// Elements narrower than a byte are packed and the total is rounded up: 10 of si1 are 10 bits, so
// 2 bytes. Complex counts double: 3 of complex<si16> are 6 * 2 = 12 bytes. Two limits are pinned.
// For bool, 2^61 - 1 elements pass and 2^61 fail, because 2^64 bits no longer fit. For f64, 2^59
// elements give 2^62 bytes, while 2^60 would need 2^63 and fail.
const SizeCase SizeCases[] = {
    {0x8D, 1, 8},
    {0x8D, 3, 24},
    {0x81, 10, 2},
    {0x81, 8, 1},
    {0x81, 0, 0},
    {0x81, 1, 1},
    {64, 3, 2},
    {64, 2, 1},
    {0x85, 3, 2}, // si4
    {0x82, 5, 2}, // ui2
    {0xA9, 3, 12},
    {0x21, 3, 6},
    {1, 7, 7},
    {81, 4, 16},
    {82, uint64_t(1) << 59, uint64_t(1) << 62},
    {82, uint64_t(1) << 60, Fails},
    {0x8F, uint64_t(1) << 58, uint64_t(1) << 62}, // si128: 16 bytes each
    {0x8F, (uint64_t(1) << 59) - 1, (uint64_t(1) << 63) - 16},
    {0x8F, uint64_t(1) << 59, Fails},
    // Sub-byte sizes near the top of the range: the bit count is the limit,
    // and rounding up never wraps.
    {0x81, ~uint64_t(0), (~uint64_t(0)) / 8 + 1},
    {64, (~uint64_t(0)) >> 2, ((~uint64_t(0)) >> 2) / 2 + 1},
    {64, ((~uint64_t(0)) >> 2) + 1, Fails},
    {0x80, (uint64_t(1) << 63) + 1, (uint64_t(1) << 60) + 1},
    {73, ~uint64_t(0) >> 3, ~uint64_t(0) >> 3},
    {73, (~uint64_t(0) >> 3) + 1, Fails},
    {1, (uint64_t(1) << 61) - 1, (uint64_t(1) << 61) - 1},
    {1, uint64_t(1) << 61, Fails},
    {0x71, (uint64_t(1) << 62) - 1, Fails}, // complex<f32>: the base overflows
    {0x71, uint64_t(1) << 62, Fails},
    {0x60, uint64_t(1) << 60, uint64_t(1) << 60}, // complex<f4e2m1fn>: one byte each
    {0, 1, Fails},
    {65, 1, Fails},
    {0x20, 1, Fails},
};

TEST(DTypeTest, ByteSizes) {
  for (const SizeCase &c : SizeCases) {
    SCOPED_TRACE(getDTypeName(DType(c.code)) + " x " + std::to_string(c.count));
    Result<uint64_t> size = getDTypeByteSize(DType(c.code), c.count);
    if (c.bytes == Fails) {
      EXPECT_FALSE(size.ok());
      EXPECT_NE(std::string(size.errorText()), "");
    } else {
      // An assertion rather than an expectation, because the next line dereferences the result. A
      // failure here ends the whole test, so later rows don't run.
      ASSERT_TRUE(size.ok()) << size.errorText();
      EXPECT_EQ(*size, c.bytes);
    }
    // Runs for both outcomes: on a failing row c.bytes is Fails, which is -1 converted to
    // uint64_t.
    EXPECT_EQ(getDTypeByteSizeOrMinusOne(DType(c.code), c.count), c.bytes);
  }
}

// Matches the messages word for word, so rewording them means changing this test too. The number
// in the second message is 2^60, the element count passed in, not a byte count.
TEST(DTypeTest, ByteSizeErrorsSayWhy) {
  Result<uint64_t> unknown = getDTypeByteSize(DType(65), 1);
  EXPECT_STREQ(unknown.errorText(), "element type eltType<unknown65> has no known byte size");
  Result<uint64_t> overflow = getDTypeByteSize(DType::F64, uint64_t(1) << 60);
  EXPECT_STREQ(overflow.errorText(), "the byte size of 1152921504606846976 elements of f64 does not fit 64 bits");
}

struct FloatCase {
  uint8_t code;
  // A reference, because the test compares addresses: LLVM keeps one static object per float
  // format, and a copy would never match.
  const llvm::fltSemantics &semantics;
  // A function rather than a type, since MLIR types belong to a context and the table is built
  // before one exists.
  mlir::Type (*mlirType)(mlir::MLIRContext *);
};

// Gives the static get of each MLIR type class the one signature that FloatCase stores, converting
// the specific type to the general mlir::Type.
template <typename T> mlir::Type get(mlir::MLIRContext *context) { return T::get(context); }

TEST(DTypeTest, FloatSemanticsAndMLIRTypes) {
  using llvm::APFloat;
  const FloatCase cases[] = {
      {64, APFloat::Float4E2M1FN(), &get<mlir::Float4E2M1FNType>},
      {73, APFloat::Float8E8M0FNU(), &get<mlir::Float8E8M0FNUType>},
      {74, APFloat::Float8E3M4(), &get<mlir::Float8E3M4Type>},
      {75, APFloat::Float8E4M3FN(), &get<mlir::Float8E4M3FNType>},
      {76, APFloat::Float8E4M3FNUZ(), &get<mlir::Float8E4M3FNUZType>},
      {77, APFloat::Float8E5M2(), &get<mlir::Float8E5M2Type>},
      {78, APFloat::Float8E5M2FNUZ(), &get<mlir::Float8E5M2FNUZType>},
      {79, APFloat::IEEEhalf(), &get<mlir::Float16Type>},
      {80, APFloat::BFloat(), &get<mlir::BFloat16Type>},
      {81, APFloat::IEEEsingle(), &get<mlir::Float32Type>},
      {82, APFloat::IEEEdouble(), &get<mlir::Float64Type>},
  };
  mlir::MLIRContext context;
  for (const FloatCase &c : cases) {
    SCOPED_TRACE(getDTypeName(DType(c.code)));
    EXPECT_EQ(getDTypeFloatSemantics(DType(c.code)), &c.semantics);
    // Ties the project's own width table to LLVM's: both must give 16 for bf16, for example.
    EXPECT_EQ(getDTypeBitWidth(DType(c.code)), int64_t(APFloat::semanticsSizeInBits(c.semantics)));
    mlir::FloatType type = getMLIRFloatType(&context, DType(c.code));
    ASSERT_TRUE(bool(type));
    // MLIR makes each such type once per context, so equality is identity. Both sides must use the
    // same context or they would differ.
    EXPECT_EQ(mlir::Type(type), c.mlirType(&context));
  }
  // Everything else has neither semantics nor an MLIR type, complex floats
  // included.
  for (uint8_t code : {0, 1, 2, 65, 72, 83, 0x81, 0x8D, 0x71, 0x60}) {
    SCOPED_TRACE(getDTypeName(DType(code)));
    EXPECT_EQ(getDTypeFloatSemantics(DType(code)), nullptr);
    EXPECT_FALSE(bool(getMLIRFloatType(&context, DType(code))));
  }
}

// Sweeps all 256 codes, so a newly added code is covered without a new row. The counter is wider
// than uint8_t, which would wrap from 255 to 0 and never end the loop.
TEST(DTypeTest, EveryCodeIsNamedAndSizedConsistently) {
  // A known bit width always gives a byte size for one element, an unknown
  // one never does.
  for (unsigned code = 0; code < 256; ++code) {
    SCOPED_TRACE(code);
    DType type = DType(code);
    EXPECT_FALSE(getDTypeName(type).empty());
    int64_t bits = getDTypeBitWidth(type);
    Result<uint64_t> size = getDTypeByteSize(type, 1);
    EXPECT_EQ(size.ok(), bits > 0);
    // Narrower widths are left out because they round up: one si4 takes 1 byte, and 1 * 8 is not
    // 4. Testing ok() first keeps a failed result from being dereferenced.
    if (size.ok() && bits >= 8)
      EXPECT_EQ(*size * 8, uint64_t(bits));
  }
}

} // namespace
