//===- test/runtime/cinterface/TensorShapeTest.cpp - Compact tensor shapes --------===//
#include "runtime/TensorShape.h"

#include "llvm/Support/raw_ostream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace Q;

namespace {

std::string printed(const TensorShape &shape) {
  std::string text;
  llvm::raw_string_ostream os(text);
  shape.print(os);
  return text;
}

// An empty vector gives rank 0, a scalar. Unranked shapes need rank -1 and are built directly with
// the constructor.
TensorShape makeShape(const std::vector<int64_t> &dims, DType type = DType::Invalid) {
  return TensorShape(dims.data(), int64_t(dims.size()), type);
}

/// The bytes compiled code reads.
std::vector<uint8_t> bytesOf(const TensorShape &shape) {
  // Copies the object's own 16 bytes. In the heap form these hold a pointer to the dimensions, not
  // the dimensions, so shape must still be alive when that pointer is followed.
  std::vector<uint8_t> bytes(16);
  std::memcpy(bytes.data(), &shape, 16);
  return bytes;
}

struct FormCase {
  std::vector<int64_t> dims;
  TensorShape::Form form;
};

TEST(TensorShapeTest, PicksTheSmallestFormThatFits) {
  // The int32 form is tried first and takes up to four dimensions, the fourth only within int8:
  // -128 fits, 200 does not, so {2, 3, 4, 200} becomes int16. That form takes six dimensions
  // within int16. {70000, 2, 3, 200} fits neither, as 70000 is too big for int16 and 200 for int8,
  // and goes to the heap, as does anything with seven dimensions.
  const FormCase cases[] = {
      {{}, TensorShape::Int32Form},
      {{2, 3}, TensorShape::Int32Form},
      {{70000, 2, 3, 4}, TensorShape::Int32Form},
      {{-1, 4}, TensorShape::Int32Form},
      {{2, 3, 4, -128}, TensorShape::Int32Form},
      {{2, 3, 4, 200}, TensorShape::Int16Form},
      {{2, 3, 4, 5, 6}, TensorShape::Int16Form},
      {{2, 3, 4, 5, 6, 7}, TensorShape::Int16Form},
      {{-32768, 32767, 1, 1, 1}, TensorShape::Int16Form},
      {{2, 3, 4, 5, 6, 40000}, TensorShape::HeapForm},
      {{1, 1, 1, 1, 1, 1, 1}, TensorShape::HeapForm},
      {{70000, 2, 3, 200}, TensorShape::HeapForm},
      {{int64_t(1) << 40}, TensorShape::HeapForm},
  };
  for (const FormCase &c : cases) {
    TensorShape shape = makeShape(c.dims, DType::F32);
    SCOPED_TRACE(printed(shape));
    EXPECT_EQ(shape.getForm(), c.form);
    EXPECT_EQ(shape.getRank(), int64_t(c.dims.size()));
    // Reading back widens to int64, so negative dimensions must keep their sign in the narrow
    // forms.
    llvm::SmallVector<int64_t, 8> dims = shape.getDims();
    EXPECT_EQ(std::vector<int64_t>(dims.begin(), dims.end()), c.dims);
    EXPECT_EQ(shape.getElementType(), DType::F32);
  }
}

TEST(TensorShapeTest, BytesAreLaidOutForCompiledCode) {
  // Form 1: int32 dimensions at 0, 4, 8, the fourth as int8 at 12.
  TensorShape int32Form = makeShape({70000, -1, 3, -2}, DType::F32);
  std::vector<uint8_t> bytes = bytesOf(int32Form);
  int32_t first, second;
  std::memcpy(&first, &bytes[0], 4);
  std::memcpy(&second, &bytes[4], 4);
  EXPECT_EQ(first, 70000);
  EXPECT_EQ(second, -1);
  EXPECT_EQ(int8_t(bytes[12]), -2);
  // The last three bytes mean the same in every form: 13 is the form, 14 the rank and 15 the
  // element type.
  EXPECT_EQ(bytes[13], 1);
  EXPECT_EQ(bytes[14], 4);
  EXPECT_EQ(bytes[15], 81);

  // Form 0: int16 dimension i at 2i.
  TensorShape int16Form = makeShape({2, 3, 4, 200}, DType::SI8);
  // Six int16 values fill bytes 0 to 11; a seventh would run into the form byte at 13, which is
  // why six is the limit here.
  bytes = bytesOf(int16Form);
  int16_t fourth;
  std::memcpy(&fourth, &bytes[6], 2);
  EXPECT_EQ(fourth, 200);
  EXPECT_EQ(bytes[13], 0);
  EXPECT_EQ(bytes[14], 4);
  EXPECT_EQ(bytes[15], 0x87);

  // Form 2: a pointer to rank int64 values.
  TensorShape heapForm = makeShape({1, 2, 3, 4, 5, 6, 7});
  bytes = bytesOf(heapForm);
  int64_t *heap;
  // The array still belongs to heapForm, so it is only read and never freed here.
  std::memcpy(&heap, &bytes[0], 8);
  EXPECT_EQ(heap[6], 7);
  EXPECT_EQ(bytes[13], 2);
  EXPECT_EQ(bytes[14], 7);
}

struct PrintCase {
  std::vector<int64_t> dims;
  // Needed because empty dims already stand for a scalar, which prints as "f32" and not "*xf32".
  bool unranked;
  DType type;
  const char *text;
  const char *dimsText;
};

TEST(TensorShapeTest, Prints) {
  // A dimension of -1 prints as "?", and an element type code without a name prints with its
  // number instead of failing.
  const PrintCase cases[] = {
      {{2, 3}, false, DType::F32, "2x3xf32", "2x3"},
      {{}, false, DType::F32, "f32", ""},
      {{}, true, DType::F32, "*xf32", "*"},
      {{-1, 4}, false, DType::SI8, "?x4xsi8", "?x4"},
      {{1, 2, 3, 4, 5, 6, 70000}, false, DType(0xA9), "1x2x3x4x5x6x70000xcomplex<si16>", "1x2x3x4x5x6x70000"},
      {{5}, false, DType(65), "5xeltType<unknown65>", "5"},
  };
  for (const PrintCase &c : cases) {
    TensorShape shape = c.unranked ? TensorShape(nullptr, -1, c.type) : makeShape(c.dims, c.type);
    EXPECT_EQ(printed(shape), c.text);
    std::string dims;
    llvm::raw_string_ostream os(dims);
    shape.printDims(os);
    EXPECT_EQ(dims, c.dimsText);
  }
}

TEST(TensorShapeTest, UnrankedShapesHaveNoDimensions) {
  TensorShape shape(nullptr, -1, DType::F32);
  EXPECT_TRUE(shape.isUnranked());
  EXPECT_EQ(shape.getRank(), -1);
  // The rank is -1 but the number of dimensions is 0, so loops over getNumDims() skip unranked
  // shapes without a special case.
  EXPECT_EQ(shape.getNumDims(), 0u);
  EXPECT_TRUE(shape.getDims().empty());
  // Rank -1 is stored as 255 in the rank byte, which leaves 254 as the largest real rank.
  EXPECT_EQ(bytesOf(shape)[14], 255);

  // Reading, copying and joining touch nothing, whatever is asked for.
  int64_t out[4] = {7, 7, 7, 7};
  EXPECT_EQ(shape.copyDims(out, 4), 0u);
  EXPECT_EQ(out[0], 7);
  std::string joined;
  llvm::raw_string_ostream os(joined);
  // 255 is also what the raw rank byte holds here; taking it as a real rank would read far past
  // the object.
  shape.printDimsJoined(0, 255, ",", os);
  EXPECT_EQ(joined, "");

  TensorShape copy(shape);
  EXPECT_TRUE(copy.isUnranked());
  EXPECT_EQ(copy, shape);
}

TEST(TensorShapeTest, RequestedCountsAreClampedToTheRank) {
  TensorShape shape = makeShape({4, 5, 6});
  // The two -9 entries are guards: five dimensions are requested, three exist, and nothing past
  // the third may be written.
  int64_t out[5] = {0, 0, 0, -9, -9};
  EXPECT_EQ(shape.copyDims(out, 5), 3u);
  EXPECT_EQ(out[2], 6);
  EXPECT_EQ(out[3], -9);
  EXPECT_EQ(shape.copyDims(out, 0), 0u);
  // A negative count must copy nothing, not turn into a huge unsigned one.
  EXPECT_EQ(shape.copyDims(out, -3), 0u);

  std::string joined;
  llvm::raw_string_ostream os(joined);
  // Starts at dimension 1 and asks for more than remain, so only 5 and 6 are printed, with no
  // trailing separator.
  shape.printDimsJoined(1, 10, ", ", os);
  EXPECT_EQ(joined, "5, 6");
}

TEST(TensorShapeTest, AssignReplacesDimensionsAndKeepsTheElementType) {
  TensorShape shape = makeShape({1, 2, 3, 4, 5, 6, 7, 8}, DType::BF16);
  ASSERT_EQ(shape.getForm(), TensorShape::HeapForm);
  // The old heap array is freed (the sanitizer build checks it).
  const int64_t big[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Goes from one heap array to a larger one; the next two calls go from heap to inline storage
  // and then to unranked. The element type has to survive all three.
  shape.assign(big, 9);
  EXPECT_EQ(shape.getDim(8), 9);
  const int64_t small[] = {2, 3};
  shape.assign(small, 2);
  EXPECT_EQ(shape.getForm(), TensorShape::Int32Form);
  shape.assign(nullptr, -1);
  EXPECT_TRUE(shape.isUnranked());
  EXPECT_EQ(shape.getElementType(), DType::BF16);
  EXPECT_EQ(printed(shape), "*xbf16");
}

TEST(TensorShapeTest, CopiesOwnTheirOwnHeapDimensions) {
  TensorShape original = makeShape({9, 8, 7, 6, 5, 4, 3}, DType::F64);
  TensorShape copy(original);
  // In the heap form the first 8 bytes are the array pointer. Equal bytes would mean a shared
  // array, freed twice.
  EXPECT_NE(std::memcmp(&copy, &original, 8), 0) << "the copy must have its own array";
  EXPECT_EQ(copy, original);

  TensorShape assigned;
  assigned = original;
  // Frees the original's array before the copies are printed, so a copy that still pointed into it
  // would read freed memory.
  original.assign(nullptr, 0);
  EXPECT_EQ(printed(copy), "9x8x7x6x5x4x3xf64");
  EXPECT_EQ(printed(assigned), "9x8x7x6x5x4x3xf64");

  TensorShape moved(std::move(copy));
  EXPECT_EQ(printed(moved), "9x8x7x6x5x4x3xf64");
  // The target already owns a heap array here, so move assignment has to replace it and not just
  // fill an empty shape.
  assigned = std::move(moved);
  EXPECT_EQ(assigned.getDim(0), 9);
}

TEST(TensorShapeDeathTest, RanksOutsideTheByteEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int64_t dims[1] = {1};
  // Cut down to one byte, -2 would pass as rank 254, 255 as unranked, and 256 and 1 << 40 as rank
  // 0, so the check must look at the full 64-bit rank.
  for (int64_t rank : {int64_t(-2), int64_t(255), int64_t(256), int64_t(1) << 40, INT64_MIN}) {
    SCOPED_TRACE(rank);
    // dims has a single element, so the rank has to be rejected before any dimension is read.
    EXPECT_DEATH((void)TensorShape(dims, rank),
                 "TensorShape: rank " + std::to_string(rank) + " is outside -1\\.\\.254 \\(-1 means unranked\\)");
  }
}

} // namespace
