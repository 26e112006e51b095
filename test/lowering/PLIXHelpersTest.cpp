//===- test/lowering/PLIXHelpersTest.cpp - PLIX helpers and type names ----===//
//
// The helpers read the compiler's types and attributes as parsed by the
// compiler's own dialects (the stand-in library), so each case is written in
// the compiler's syntax.
//
//===----------------------------------------------------------------------===//
#include "PLIX/lowering/PLIXHelpers.h"
#include "PLIX/lowering/DTypeNames.h"
#include "test/lowering/CompilerDialectsTest.h"

#include "platform/plix/Registration.h"

#include "mlir/AsmParser/AsmParser.h"
#include "mlir/Dialect/LLVMIR/LLVMDialect.h"
#include "mlir/IR/Builders.h"
#include "mlir/IR/BuiltinOps.h"
#include "mlir/IR/DialectRegistry.h"
#include "mlir/IR/MLIRContext.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace Q;
using namespace Q::PLIX;

namespace {

using PLIXHelpers = CompilerDialectsTest;

// A lone integer n, or an array holding just n, comes back as the pair (1, n); two elements come
// back in their written order. Some values are chosen around 2^64: 18446744073709551623 is 2^64 +
// 7, so its low 64 bits give 7, and 18446744073709551617 is 2^64 + 1, which gives 1.
TEST_F(PLIXHelpers, ParseIntegerOrPair) {
  // Each row sets either the expected pair or the expected error text; the loop below decides
  // which checks to run by whether the pair is present.
  struct Case {
    const char *attribute;
    std::optional<std::pair<int64_t, int64_t>> pair;
    const char *error;
  } cases[] = {
      {"256 : i64", std::pair<int64_t, int64_t>(1, 256), nullptr},
      {"#pop.array<[64 : i64, 128 : i64]>", std::pair<int64_t, int64_t>(64, 128), nullptr},
      {"#pop.array<[7 : index]>", std::pair<int64_t, int64_t>(1, 7), nullptr},
      {"#pop.array<[#pop.int<8, 255, ui8>]>", std::pair<int64_t, int64_t>(1, -1), nullptr},
      // Unsigned attributes mean their unsigned value, signed ones their signed value.
      {"200 : ui8", std::pair<int64_t, int64_t>(1, 200), nullptr},
      {"4294967295 : ui32", std::pair<int64_t, int64_t>(1, 4294967295), nullptr},
      {"-56 : si8", std::pair<int64_t, int64_t>(1, -56), nullptr},
      {"#pop.array<[128 : ui8, 40000 : ui16]>", std::pair<int64_t, int64_t>(128, 40000), nullptr},
      {"#pop.array<[-128 : si8, 255 : ui8]>", std::pair<int64_t, int64_t>(-128, 255), nullptr},
      {"#pop.array<[18446744073709551623 : ui128]>", std::pair<int64_t, int64_t>(1, 7), nullptr},
      {"#pop.array<[#pop.int<128, 18446744073709551617, si128>, 3 : i32]>", std::pair<int64_t, int64_t>(1, 3), nullptr},
      // Integers wider than 64 bits give their low 64 bits.
      {"#pop.array<[18446744073709551623 : i128]>", std::pair<int64_t, int64_t>(1, 7), nullptr},
      {"#pop.array<[]>", std::nullopt, "ArrayAttr must contain exactly one or two values"},
      {"#pop.array<[1 : i64, 2 : i64, 3 : i64]>", std::nullopt, "ArrayAttr must contain exactly one or two values"},
      {"\"64\"", std::nullopt, "attribute type must be either an ArrayAttr of 1 or 2 elements or an IntegerAttr"},
      // An element that is neither kind of integer is refused, not misread.
      {"#pop.array<[\"64\"]>", std::nullopt,
       "attribute type must be either an ArrayAttr of 1 or 2 elements or an IntegerAttr"},
      {"#pop.array<[#plix.dtype<f32>, 2 : i64]>", std::nullopt,
       "attribute type must be either an ArrayAttr of 1 or 2 elements or an IntegerAttr"},
  };
  for (const Case &c : cases) {
    auto result = parseIntegerOrPair(attribute(c.attribute));
    if (c.pair) {
      // ASSERT ends the test here, so the dereference below is not reached on a failed result. The
      // attribute text is streamed to tell which row failed.
      ASSERT_TRUE(result.ok()) << c.attribute << ": " << result.errorText();
      EXPECT_EQ(*result, *c.pair) << c.attribute;
    } else {
      ASSERT_FALSE(result.ok()) << c.attribute;
      // Compares the characters of the two C strings; EXPECT_EQ would compare their addresses.
      EXPECT_STREQ(result.errorText(), c.error) << c.attribute;
    }
  }
  // A null attribute must be reported as an error too; its text is left open.
  EXPECT_FALSE(parseIntegerOrPair(mlir::Attribute()).ok());
}

TEST_F(PLIXHelpers, ReadsSIMDPointerAndStructTypes) {
  mlir::Type simd = type("!plix.simd<4 : index, #plix.dtype<si32>>");
  EXPECT_EQ(getDTypeOf(simd), DType::SI32);
  EXPECT_EQ(getSIMDWidth(simd), 4);
  // Unknown width or element: no answer.
  mlir::Type symbolic = type("!plix.simd<#plix.type<i32> : i32, #plix.params<[]>>");
  // Here the width is a type holder and the element a parameter list, so neither is a constant the
  // readers can return.
  EXPECT_FALSE(getDTypeOf(symbolic));
  EXPECT_FALSE(getSIMDWidth(symbolic));
  // A type that is no SIMD type at all also gives an empty answer.
  EXPECT_FALSE(getDTypeOf(mlir::IntegerType::get(&context, 32)));

  EXPECT_EQ(getPointerAddressSpace(type("!plix.ptr<i8, 3 : index>")), 3u);
  // 4294967295 is 2^32 - 1, the largest space that fits. The next case, 2^32 + 1, would turn into
  // space 1 if it were merely truncated.
  EXPECT_EQ(getPointerAddressSpace(type("!plix.ptr<i8, 4294967295 : i64>")), 4294967295u);
  // A space beyond 32 bits (or negative) is no space rather than another one.
  EXPECT_FALSE(getPointerAddressSpace(type("!plix.ptr<i8, 4294967297 : i64>")));
  EXPECT_FALSE(getPointerAddressSpace(type("!plix.ptr<i8, -1 : i64>")));
  EXPECT_FALSE(getPointerAddressSpace(type("!plix.ptr<i8, #plix.dtype<f32>>")));
  EXPECT_FALSE(getPointerAddressSpace(simd));

  mlir::Type structType = type("!plix.struct<#plix.params<[#plix.type<i32>, #plix.dtype<f16>]>, flagged>");
  EXPECT_TRUE(getStructTypeFlag(structType));
  EXPECT_FALSE(getStructTypeFlag(type("!plix.struct<#plix.params<[]>>")));
  // A type other than a struct reads as not flagged.
  EXPECT_FALSE(getStructTypeFlag(simd));
  // A type holder in the list yields the type it holds, so the first field is plain i32. The f16
  // element type holds no type, so it is wrapped in !plix.param.
  auto fields = getParamListTypes(structType);
  ASSERT_TRUE(fields);
  ASSERT_EQ(fields->size(), 2u);
  EXPECT_EQ((*fields)[0], mlir::IntegerType::get(&context, 32));
  EXPECT_EQ((*fields)[1], type("!plix.param<#plix.dtype<f16>>"));
  // A struct parameter that is not a list gives no answer, which callers can tell apart from an
  // empty list.
  EXPECT_FALSE(getParamListTypes(type("!plix.struct<#plix.dtype<f16>>")));
}

TEST_F(PLIXHelpers, BuildsWhatTheCompilerParses) {
  // MLIR types are uniqued, so equality here means the same object. The width's attribute type
  // counts as well: 1 : i64 in place of 1 : index would make a different type.
  EXPECT_EQ(makeSIMDType(&context, 1, DType::UI8), type("!plix.simd<1 : index, #plix.dtype<ui8>>"));
  EXPECT_EQ(getPointerTo(type("i32"), 1, false), type("!plix.ptr<i32, 1 : index>"));
}

TEST_F(PLIXHelpers, ResolvesTypeParametersThroughSugarUpcastsAndExtensions) {
  mlir::Type i32 = mlir::IntegerType::get(&context, 32);
  EXPECT_EQ(resolveTypeParam(typed("#plix.type<i32>")), i32);
  EXPECT_EQ(resolveTypeParam(typed("#plix.upcast<#plix.type<i32>>")), i32);
  // Resolution alternates between the wrappers: the outer sugar leads to the extension, the inner
  // sugar to the upcast, and the upcast to the holder of i32.
  EXPECT_EQ(resolveTypeParam(typed("#plix.sugar<1, #plix.extension<#plix.sugar<5, #plix.upcast<#plix.type<i32>>>>>")),
            i32);
  // Sugar is looked through on the way to an upcast or extension only; a
  // sugared type holder stands for itself.
  EXPECT_EQ(resolveTypeParam(typed("#plix.sugar<5, #plix.type<i32>>")),
            type("!plix.param<#plix.sugar<5, #plix.type<i32> : i32>>"));
  // A plain element type stands for itself, sugar included.
  EXPECT_EQ(resolveTypeParam(typed("#plix.dtype<f32>")), type("!plix.param<#plix.dtype<f32>>"));
  EXPECT_EQ(resolveTypeParam(typed("#plix.sugar<1, #plix.dtype<f32>>")),
            type("!plix.param<#plix.sugar<1, #plix.dtype<f32>>>"));

  mlir::TypedAttr sugared = typed("#plix.sugar<3, #plix.sugar<1, #plix.dtype<f32>>>");
  // With false both layers go; with true, below, the outer layer goes and the inner sugar 1 stays.
  EXPECT_EQ(stripSugar(sugared, false), typed("#plix.dtype<f32>"));
  EXPECT_EQ(stripSugar(sugared, true), typed("#plix.sugar<1, #plix.dtype<f32>>"));
  EXPECT_FALSE(stripSugar(mlir::TypedAttr(), true));
}

TEST_F(PLIXHelpers, ReadsMemorySpaceEntries) {
  auto entries = getMemorySpaceEntries(attribute("#q.memory_space<[1:0, 2:0, 3:0, 3:5, 4:1]>"));
  ASSERT_EQ(entries.size(), 5u);
  std::vector<bool> matches;
  for (const MemorySpaceEntry &entry : entries)
    matches.push_back(hasKind2OrNonZeroKind3(entry));
  // The number before the colon is the kind. Kind 2 matches even with value 0, kind 3 matches with
  // 5 but not with 0, and kinds 1 and 4 do not match.
  EXPECT_EQ(matches, (std::vector<bool>{false, true, false, true, false}));
  EXPECT_EQ(getMemorySpaceEntryKind(entries[4]), 4);
  EXPECT_TRUE(getMemorySpaceEntries(attribute("#plix.dtype<f32>")).empty());
}

TEST_F(PLIXHelpers, StripsOnlyCastPairsThatLeadBack) {
  mlir::OpBuilder builder(&context);
  // create returns a plain handle that owns nothing, so the test has to destroy the module itself
  // at the end.
  auto module = mlir::ModuleOp::create(builder.getUnknownLoc());
  builder.setInsertionPointToEnd(module.getBody());
  mlir::Location loc = builder.getUnknownLoc();
  mlir::Type i32 = builder.getI32Type(), i64 = builder.getI64Type(), f32 = builder.getF32Type();
  auto cast = [&](mlir::ValueRange inputs, mlir::Type to) {
    return mlir::UnrealizedConversionCastOp::create(builder, loc, mlir::TypeRange{to}, inputs).getResult(0);
  };
  mlir::Value start = mlir::LLVM::ConstantOp::create(builder, loc, i32, builder.getI32IntegerAttr(1));
  mlir::Value other = mlir::LLVM::ConstantOp::create(builder, loc, i64, builder.getI64IntegerAttr(2));

  // T -> U -> T, twice: back to the first value.
  mlir::Value pair = cast(cast(start, i64), i32);
  EXPECT_EQ(stripUnrealizedCastPairs(pair), start);
  // The chain is i32, i64, i32, f32, i32. Removing the outer pair gives the earlier pair, which
  // must be removed in turn to reach the start.
  mlir::Value twoPairs = cast(cast(pair, f32), i32);
  EXPECT_EQ(stripUnrealizedCastPairs(twoPairs), start);
  // One cast alone, a pair that leads elsewhere, a pair whose inner cast has
  // two operands: unchanged.
  mlir::Value single = cast(start, i64);
  EXPECT_EQ(stripUnrealizedCastPairs(single), single);
  mlir::Value elsewhere = cast(cast(start, f32), i64);
  // The start is i32 but the result is i64, so putting one in place of the other would change the
  // type seen by users.
  EXPECT_EQ(stripUnrealizedCastPairs(elsewhere), elsewhere);
  mlir::Value twoOperands = cast(cast(mlir::ValueRange{start, other}, i64), i32);
  // The first operand is i32 like the result, so comparing types alone would not rule this out;
  // the operand count must be checked too.
  EXPECT_EQ(stripUnrealizedCastPairs(twoOperands), twoOperands);
  EXPECT_EQ(stripUnrealizedCastPairs(start), start);
  // Frees the operations built above, so the values must not be used afterwards. The checks before
  // it are EXPECTs, which let a failing test still get here.
  module->destroy();
}

TEST(DTypeNames, KernelDebugAndCNames) {
  struct Case {
    uint8_t code;
    const char *shortName;
    const char *longName;
    // Empty where the type has no C name.
    std::optional<std::string> cName;
  } cases[] = {
      {2, "address", "address", "void *"},
      {3, "index", "int", std::nullopt},
      {4, "uindex", "uint", std::nullopt},
      {1, "bool", "bool", "bool"},
      {0, "invalid", "invalid", std::nullopt},
      {79, "f16", "float16", std::nullopt},
      {80, "bf16", "bfloat16", std::nullopt},
      {81, "f32", "float32", "float"},
      {82, "f64", "float64", "double"},
      {75, "f8e4m3fn", "float8_e4m3fn", std::nullopt},
      {128, "ui1", "_uint1", std::nullopt},
      {129, "si1", "si1", std::nullopt},
      {134, "ui8", "uint8", "uint8_t"},
      {139, "si32", "int32", "int32_t"},
      {141, "si64", "int64", "int64_t"},
      {142, "ui128", "uint128", std::nullopt},
      // complex<f32> and complex<f64> are no floats: no C name.
      {81 | 0x20, "complex<f32>", "complex<f32>", std::nullopt},
      {82 | 0x20, "complex<f64>", "complex<f64>", std::nullopt},
      {20, "eltType<unknown20>", "eltType<unknown20>", std::nullopt},
  };
  for (const Case &c : cases) {
    // Casting from the raw code lets the table include 20, which gets a placeholder name carrying
    // its number.
    DType dtype = DType(c.code);
    // The code is streamed as int because a uint8_t would print as a character.
    EXPECT_EQ(getKernelDTypeName(dtype, false), c.shortName) << int(c.code);
    EXPECT_EQ(getKernelDTypeName(dtype, true), c.longName) << int(c.code);
    // The debug name is built on the short name, as in plix.dtype.f32, even where the long name
    // differs.
    EXPECT_EQ(getDTypeDebugName(dtype), std::string("plix.dtype.") + c.shortName) << int(c.code);
    EXPECT_EQ(getDTypeCTypeName(dtype), c.cName) << int(c.code);
  }
}

TEST(DTypeNames, MLIRTypes) {
  mlir::MLIRContext context;
  // Integer codes have bit 0x80 set, the base-2 logarithm of the width above the lowest bit, and
  // signedness in the lowest bit. 139 is 0x80 + (5 << 1) + 1, so 2^5 = 32 bits, signed; 138 is its
  // unsigned twin. A signless i32 would not compare equal to either.
  EXPECT_EQ(getMLIRTypeForDType(DType(139), &context), mlir::IntegerType::get(&context, 32, mlir::IntegerType::Signed));
  EXPECT_EQ(getMLIRTypeForDType(DType(138), &context),
            mlir::IntegerType::get(&context, 32, mlir::IntegerType::Unsigned));
  EXPECT_EQ(getMLIRTypeForDType(DType(3), &context), mlir::IndexType::get(&context));
  // Both index codes map to the one MLIR index type, so their signedness cannot be recovered from
  // the result.
  EXPECT_EQ(getMLIRTypeForDType(DType(4), &context), mlir::IndexType::get(&context));
  // Bool becomes a signless i1, unlike the sized integers above, which keep their signedness.
  EXPECT_EQ(getMLIRTypeForDType(DType(1), &context), mlir::IntegerType::get(&context, 1));
  EXPECT_EQ(getMLIRTypeForDType(DType(80), &context), mlir::BFloat16Type::get(&context));
  // Complex and address codes have names but no MLIR type here, so callers must be ready for a
  // null type.
  EXPECT_FALSE(getMLIRTypeForDType(DType(81 | 0x20), &context));
  EXPECT_FALSE(getMLIRTypeForDType(DType(2), &context));
  // A width field beyond what MLIR integers hold gives no type.
  EXPECT_FALSE(getMLIRTypeForDType(DType(0x80 | (0x2E << 1) | 1), &context));
}

} // namespace
