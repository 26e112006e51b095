//===- test/lowering/ElementsAndTargetTest.cpp - Raw constants, targets ---===//
//
// buildDenseElementsAttr read back through the compiler's attribute classes,
// and the target-description accessors over the compiler's description.
//
//===----------------------------------------------------------------------===//
#include "runtime/DenseElementsAttr.h"
#include "runtime/TargetDescription.h"

#include "platform/plix/PLIXDialects.h"
#include "platform/plix/Registration.h"
#include "platform/plix/TargetDescription.h"

#include "mlir/IR/BuiltinTypes.h"
#include "mlir/IR/DialectRegistry.h"
#include "mlir/IR/MLIRContext.h"
#include "llvm/ADT/APFloat.h"
#include "llvm/ADT/StringExtras.h"
#include "llvm/IR/DataLayout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace Q;

namespace {

// Builds constant attributes from arrays of APFloat or APInt with buildDenseElementsAttr, then
// checks the stored bytes, the values read back and the inputs that must be refused. The fixture
// owns the MLIR context in which the types and attributes are uniqued, so they are valid only
// while it lives. The last test stands apart from the fixture and reads a target description
// through its accessor functions.
class DenseElements : public ::testing::Test {
protected:
  DenseElements() {
    mlir::DialectRegistry registry;
    PLIX::registerCompilerDialects(registry);
    // The registry has to be filled and appended before the load, which only reaches dialects the
    // context already knows about.
    context.appendDialectRegistry(registry);
    context.loadAllAvailableDialects();
  }
  mlir::VectorType vectorOf(int64_t count, mlir::Type element) { return mlir::VectorType::get({count}, element); }
  static std::string hexOf(mlir::Attribute attribute) {
    auto elements = llvm::dyn_cast_or_null<ArrayElementsAttr>(attribute);
    if (!elements)
      return "<none>";
    llvm::ArrayRef<char> bytes = elements.getBytes();
    return llvm::toHex(llvm::StringRef(bytes.data(), bytes.size()));
  }
  mlir::MLIRContext context;
};

TEST_F(DenseElements, PacksEachElementLittleEndianInItsOwnBytes) {
  auto f16 = mlir::Float16Type::get(&context);
  auto bf16 = mlir::BFloat16Type::get(&context);
  auto f64 = mlir::Float64Type::get(&context);
  // The semantics of each value must match the element type. Half 1.0 is 0x3C00 and -2.0 is
  // 0xC000, which stored low byte first read 003C and 00C0.
  std::vector<llvm::APFloat> halves = {llvm::APFloat(llvm::APFloat::IEEEhalf(), "1.0"),
                                       llvm::APFloat(llvm::APFloat::IEEEhalf(), "-2.0")};
  // In bfloat 1.0 is 0x3F80, hence 803F, and 3.0 is 0x4040, which reads the same in either byte
  // order.
  std::vector<llvm::APFloat> bfloats = {llvm::APFloat(llvm::APFloat::BFloat(), "1.0"),
                                        llvm::APFloat(llvm::APFloat::BFloat(), "3.0")};
  // A single double for a vector of eight: only its 8 bytes are stored, not 64. 1.0 is
  // 0x3FF0000000000000, so F03F comes last.
  std::vector<llvm::APFloat> doubles = {llvm::APFloat(1.0)};
  EXPECT_EQ(hexOf(buildDenseElementsAttr(vectorOf(2, f16), halves.data(), 2)), "003C00C0");
  EXPECT_EQ(hexOf(buildDenseElementsAttr(vectorOf(2, bf16), bfloats.data(), 2)), "803F4040");
  // One value is a splat of any length.
  EXPECT_EQ(hexOf(buildDenseElementsAttr(vectorOf(8, f64), doubles.data(), 1)), "000000000000F03F");

  std::vector<llvm::APInt> integers = {llvm::APInt(16, 1), llvm::APInt(16, 0xFFFE)};
  EXPECT_EQ(hexOf(buildDenseElementsAttr(vectorOf(2, mlir::IntegerType::get(&context, 16)), integers.data(), 2)),
            "0100FEFF");
}

TEST_F(DenseElements, EqualValuesGiveTheSameAttributeAndReadBack) {
  auto f32 = mlir::Float32Type::get(&context);
  std::vector<llvm::APFloat> values = {llvm::APFloat(0.5f), llvm::APFloat(-4.0f), llvm::APFloat(448.0f)};
  mlir::Attribute first = buildDenseElementsAttr(vectorOf(3, f32), values.data(), 3);
  // A copy in separate storage, so the equality below has to come from the contents and not from a
  // shared input pointer.
  std::vector<llvm::APFloat> again = values;
  mlir::Attribute second = buildDenseElementsAttr(vectorOf(3, f32), again.data(), 3);
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  // Another shape with the same bytes is another attribute.
  EXPECT_NE(first, buildDenseElementsAttr(mlir::RankedTensorType::get({3}, f32), values.data(), 3));

  // Reads through the generic interface instead of the raw bytes. All three values are exact in
  // f32, so comparing floats for equality is sound.
  auto elements = llvm::cast<mlir::ElementsAttr>(first);
  std::vector<float> read;
  for (const llvm::APFloat &value : elements.getValues<llvm::APFloat>())
    read.push_back(value.convertToFloat());
  EXPECT_EQ(read, (std::vector<float>{0.5f, -4.0f, 448.0f}));
  // The bytes sit aligned to the element's size in the context.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(llvm::cast<ArrayElementsAttr>(first).getBytes().data()) % 4, 0u);
}

TEST_F(DenseElements, RefusesWhatReadersWouldMisread) {
  auto f32 = mlir::Float32Type::get(&context);
  std::vector<llvm::APFloat> two = {llvm::APFloat(1.0f), llvm::APFloat(2.0f)};
  // Neither one value nor one per element: readers would run past the bytes.
  EXPECT_FALSE(buildDenseElementsAttr(vectorOf(4, f32), two.data(), 2));
  EXPECT_FALSE(buildDenseElementsAttr(vectorOf(4, f32), two.data(), 0));
  // Values in other semantics than the element type's.
  std::vector<llvm::APFloat> doubles = {llvm::APFloat(1.0), llvm::APFloat(2.0)};
  EXPECT_FALSE(buildDenseElementsAttr(vectorOf(2, f32), doubles.data(), 2));
  std::vector<llvm::APInt> wide = {llvm::APInt(64, 1)};
  // A count of one would be a valid splat, so the 64-bit width against i32 elements is the only
  // reason left to refuse.
  EXPECT_FALSE(buildDenseElementsAttr(vectorOf(2, mlir::IntegerType::get(&context, 32)), wide.data(), 1));
  // Floats for integer elements and the reverse; a dynamic shape.
  EXPECT_FALSE(buildDenseElementsAttr(vectorOf(2, mlir::IntegerType::get(&context, 32)), two.data(), 2));
  // The count matches the shape here, leaving the integer value for a float element as the only
  // mismatch.
  EXPECT_FALSE(buildDenseElementsAttr(vectorOf(1, f32), wide.data(), 1));
  EXPECT_FALSE(buildDenseElementsAttr(mlir::RankedTensorType::get({mlir::ShapedType::kDynamic}, f32), two.data(), 2));
}

TEST_F(DenseElements, NoElementsMakeAnEmptyByteString) {
  auto empty = mlir::RankedTensorType::get({0}, mlir::Float32Type::get(&context));
  // Zero values are accepted here because the shape has zero elements, unlike the four-element
  // vector above. The cast gives the null pointer the element type that a bare nullptr lacks.
  mlir::Attribute attribute = buildDenseElementsAttr(empty, static_cast<const llvm::APFloat *>(nullptr), 0);
  ASSERT_TRUE(attribute);
  EXPECT_EQ(hexOf(attribute), "");
  EXPECT_EQ(attribute, buildDenseElementsAttr(empty, static_cast<const llvm::APFloat *>(nullptr), 0));
}

TEST(TargetDescriptionAccessors, ReadTheCompilersDescription) {
  llvm::DataLayout layout("e-p:64:64-i64:64");
  PLIX::TargetDescription amd(llvm::Triple("amdgcn-amd-amdhsa"), "gfx942", layout);
  // The accessors take the address of a pointer to the description, so this variable can be
  // redirected to another description later.
  const PLIX::TargetDescription *pointer = &amd;
  EXPECT_EQ(getTargetTriple(&pointer).str(), "amdgcn-amd-amdhsa");
  EXPECT_EQ(getTargetTriple(&pointer).getArch(), llvm::Triple::amdgcn);
  EXPECT_EQ(getTargetCPUName(&pointer), "gfx942");
  // Comparing addresses shows that the accessor returns the description's own layout and not a
  // copy.
  EXPECT_EQ(&getTargetDataLayout(&pointer), &amd.dataLayout);
  EXPECT_EQ(getTargetDataLayout(&pointer).getPointerSizeInBits(), 64u);
  EXPECT_FALSE(getPointerWidthOverride(&pointer));

  // The extra argument sets the pointer width override to 32 although the layout still declares
  // 64-bit pointers. The description above omits it and reports no override.
  PLIX::TargetDescription metal(llvm::Triple("air64-apple-macosx"), "", layout, 32);
  pointer = &metal;
  EXPECT_EQ(getPointerWidthOverride(&pointer), 32u);
  EXPECT_TRUE(getTargetCPUName(&pointer).empty());
}

} // namespace
