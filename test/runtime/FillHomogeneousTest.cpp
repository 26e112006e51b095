//===- test/runtime/FillHomogeneousTest.cpp - Filling memory with one value ===//
#include "runtime/FillHomogeneous.h"
#include "runtime/DType.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace Q;

namespace {

/// An integer code of 2^log2 bits (integers of any power-of-two width).
DType integerOfWidthLog2(unsigned log2) { return DType(uint8_t(0x80 | (log2 << 1) | 1)); }

constexpr unsigned char Guard = 0xAB;
constexpr size_t GuardBytes = 64;

// Every element size takes its own path (byte set, 64-byte pattern, whole
// values in a pattern, one value per copy); no byte past the end is touched.
TEST(FillHomogeneous, FillsEveryElementAndNothingElse) {
  struct Case {
    const char *what;
    DType type;
    uint64_t count;
  } cases[] = {
      {"1 byte", DType::SI8, 5},
      {"bool", DType::Bool, 300},
      {"2 bytes across 128-byte steps", DType::F16, 100},
      {"4 bytes", DType::F32, 1000},
      {"8 bytes, a remainder", DType::SI64, 33},
      {"16 bytes", DType(uint8_t(DType::F64) | 0x20), 37},
      {"32 bytes", integerOfWidthLog2(8), 5},
      {"64 bytes", integerOfWidthLog2(9), 3},
      {"128 bytes, one value at a time", integerOfWidthLog2(10), 3},
      {"a single element", DType::F32, 1},
  };
  for (const Case &c : cases) {
    size_t elementSize = size_t(getDTypeBitWidth(c.type) / 8);
    std::vector<unsigned char> value(elementSize);
    for (size_t i = 0; i < elementSize; ++i)
      value[i] = static_cast<unsigned char>(i * 7 + 1);
    size_t bytes = elementSize * c.count;
    std::vector<unsigned char> memory(bytes + GuardBytes, Guard);
    Result<void> filled = fillHomogeneous(memory.data(), c.count, c.type, value.data());
    ASSERT_TRUE(filled.ok()) << c.what << ": " << filled.errorText();
    for (uint64_t e = 0; e < c.count; ++e)
      ASSERT_EQ(std::memcmp(memory.data() + e * elementSize, value.data(), elementSize), 0)
          << c.what << ", element " << e;
    for (size_t i = bytes; i < memory.size(); ++i)
      ASSERT_EQ(memory[i], Guard) << c.what << ": written past the end at " << i;
  }
}

TEST(FillHomogeneous, ZeroElementsWriteNothing) {
  unsigned char memory[16];
  std::memset(memory, Guard, sizeof memory);
  float value = 1;
  EXPECT_TRUE(fillHomogeneous(memory, 0, DType::F32, &value).ok());
  for (unsigned char byte : memory)
    EXPECT_EQ(byte, Guard);
}

// A count of 0 of a sub-byte type has a byte size of 0, which is not below
// the count: nothing is written and the fill succeeds. Unknown widths are
// still refused at 0.
TEST(FillHomogeneous, ZeroElementsOfASubByteTypeWriteNothing) {
  for (DType type : {DType::SI1, DType::UI1, DType::F4E2M1FN}) {
    unsigned char memory[8];
    std::memset(memory, Guard, sizeof memory);
    unsigned char value = 1;
    Result<void> filled = fillHomogeneous(memory, 0, type, &value);
    EXPECT_TRUE(filled.ok()) << getDTypeName(type) << ": " << filled.errorText();
    for (unsigned char byte : memory)
      EXPECT_EQ(byte, Guard);
  }
  unsigned char value = 1;
  EXPECT_STREQ(fillHomogeneous(nullptr, 0, DType(65), &value).errorText(),
               "fillHomogeneous: eltType<unknown65> has unknown width");
}

// Widths that are not whole bytes are refused, including a single element of
// a 4-bit type, whose byte size rounds up to the element count.
TEST(FillHomogeneous, RefusesUnknownAndSubByteWidths) {
  struct Case {
    DType type;
    uint64_t count;
    const char *error;
  } cases[] = {
      {DType(65), 4, "fillHomogeneous: eltType<unknown65> has unknown width"},
      {DType::Invalid, 4, "fillHomogeneous: invalid has unknown width"},
      {DType::SI1, 16, "fillHomogeneous: not support for sub-byte type si1"},
      {DType::F4E2M1FN, 1, "fillHomogeneous: not support for sub-byte type f4e2m1fn"},
      {DType::UI1, 1, "fillHomogeneous: not support for sub-byte type ui1"},
  };
  for (const Case &c : cases) {
    unsigned char memory[8];
    std::memset(memory, Guard, sizeof memory);
    unsigned char value = 1;
    Result<void> filled = fillHomogeneous(memory, c.count, c.type, &value);
    EXPECT_STREQ(filled.errorText(), c.error);
    for (unsigned char byte : memory)
      EXPECT_EQ(byte, Guard);
  }
}

} // namespace
