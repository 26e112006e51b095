//===- test/lowering/MetalLoweringTest.cpp - Apple GPU hooks and AIR names ===//
//
// The Metal lowering's hooks that the lit tests do not reach through the
// driver, the AIR type suffixes and class letters, and the declaration of AIR
// functions through a small pattern of the test's own: barriers, a found
// declaration with pointers in another address space. Operations are written
// in the compiler's syntax and read by its dialects (the stand-in library).
//
//===----------------------------------------------------------------------===//
#include "PLIX/lowering/metal/MetalLowering.h"
#include "PLIX/lowering/metal/AIRFunctions.h"
#include "PLIX/lowering/metal/MetalPatterns.h"
#include "test/lowering/CompilerDialectsTest.h"

#include "platform/plix/TargetDescription.h"

#include "mlir/Dialect/LLVMIR/LLVMDialect.h"
#include "mlir/IR/BuiltinOps.h"
#include "mlir/IR/SymbolTable.h"
#include "mlir/IR/Verifier.h"
#include "mlir/Parser/Parser.h"
#include "mlir/Transforms/DialectConversion.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

using namespace Q;
using namespace Q::PLIX;

namespace {

// Checks how the Metal lowering classifies operations and types, how AIR names are built, and how
// calls of AIR functions are declared. The first fixture wraps a few lines of text in a function,
// parses it and hands one operation to a hook; its modules stay alive because the tests use raw
// operation pointers. The second fixture, further down, runs a real dialect conversion with a
// small pattern that drives the shared AIR helpers. Expected errors are collected through
// diagnostic handlers and compared as text.
class MetalLoweringTest : public CompilerDialectsTest {
protected:
  /// Parses \p body as the inside of a function taking %f: f32, %i: i32 and
  /// %v: vector<4xf32> and returns the first operation named \p name.
  mlir::Operation *first(llvm::StringRef body, llvm::StringRef name) {
    // The body can use the three arguments freely and must not bring its own return, which is
    // appended here.
    std::string text = "llvm.func @f(%f: f32, %i: i32, %v: vector<4xf32>) {\n" + body.str() + "\n  llvm.return\n}\n";
    // The returned operation lives inside this module, so the module is stored in the fixture.
    // Growth of the vector moves the owning handles and leaves the operations in place.
    modules.push_back(mlir::parseSourceString<mlir::ModuleOp>(text, &context));
    EXPECT_TRUE(modules.back()) << text;
    // An expectation does not end the function, so a failed parse returns null here. Callers
    // assert on the result before they use it.
    if (!modules.back())
      return nullptr;
    mlir::Operation *found = nullptr;
    // The walk visits the whole module, and the first match is kept when several operations share
    // the name.
    modules.back()->walk([&](mlir::Operation *op) {
      if (!found && op->getName().getStringRef() == name)
        found = op;
    });
    EXPECT_TRUE(found) << name.str();
    return found;
  }

  /// A "pop.cast" from \p from to \p to (SIMD types with their own widths).
  mlir::Operation *cast(llvm::StringRef from, llvm::StringRef to) {
    // The conversion cast turns %f into a value of whatever source type the case asks for, so the
    // operand of pop.cast needs no real producer.
    std::string body = "  %x = builtin.unrealized_conversion_cast %f : f32 to " + from.str() +
                       "\n  %y = pop.cast %x : " + from.str() + " to " + to.str();
    return first(body, "pop.cast");
  }

  mlir::Operation *intrinsic(llvm::StringRef name) {
    // The call has no operands or results, because the hooks under test look at the name of the
    // intrinsic.
    return first(("  pop.call_llvm_intrinsic \"" + name + "\"() : () -> ()").str(), "pop.call_llvm_intrinsic");
  }

  // Members of this class are destroyed before the inherited context, as the modules require.
  std::vector<mlir::OwningOpRef<mlir::ModuleOp>> modules;
  MetalLowering lowering;
};

// Spells a SIMD type in the compiler's syntax: simd(4, "f32") gives "!plix.simd<4 : index,
// #plix.dtype<f32>>". The element is inserted as written, so a number such as "113" works too.
std::string simd(int width, llvm::StringRef dtype) {
  return "!plix.simd<" + std::to_string(width) + " : index, #plix.dtype<" + dtype.str() + ">>";
}

// More than one lane makes a cast custom, but a format carried as i8 on either side outranks that:
// four lanes of f8e4m3fnuz to f16 stay generic. With one lane, casts between f32 and a 16-bit
// float and casts between integers stay generic, while f32 to f32 is custom.
TEST_F(MetalLoweringTest, CustomLoweringOfCasts) {
  struct Case {
    std::string from, to;
    bool custom;
  } cases[] = {
      {simd(4, "f32"), simd(4, "f16"), true},    // more than one lane
      {simd(1, "f32"), simd(1, "f16"), false},   // LLVM's own truncation
      {simd(1, "f32"), simd(1, "bf16"), false},  //
      {simd(1, "f16"), simd(1, "f32"), false},   //
      {simd(1, "bf16"), simd(1, "f32"), false},  //
      {simd(1, "si32"), simd(1, "si64"), false}, // integers only
      {simd(1, "si32"), simd(1, "f32"), true},   // integer to float
      {simd(1, "f32"), simd(1, "ui8"), true},    // float to integer
      {simd(1, "f16"), simd(1, "bf16"), true},   // between 16-bit formats
      {simd(1, "f32"), simd(1, "f32"), true},    //
      {simd(1, "f64"), simd(1, "f32"), true},    //
      // Formats carried as i8 are left to the generic lowering.
      {simd(1, "f32"), simd(1, "f8e4m3fn"), false},
      {simd(4, "f32"), simd(4, "f8e5m2"), false},
      {simd(1, "si32"), simd(1, "f8e4m3fn"), false},
      {simd(4, "f8e4m3fnuz"), simd(4, "f16"), false},
      // Unknown widths or elements are not read.
      {"!plix.simd<#plix.type<index>, #plix.dtype<f32>>", simd(1, "si32"), false},
      {"!plix.simd<1 : index, #plix.type<f32>>", simd(1, "si32"), false},
      {simd(1, "si32"), "!plix.simd<1 : index, #plix.type<f32>>", false},
  };
  for (const Case &c : cases) {
    mlir::Operation *op = cast(c.from, c.to);
    // Ends the test at a type that did not parse, before the hook is handed a null operation.
    ASSERT_TRUE(op);
    EXPECT_EQ(lowering.hasCustomLowering(op), c.custom) << c.from << " to " << c.to;
  }
}

TEST_F(MetalLoweringTest, CustomLoweringOfOtherOperations) {
  std::string f32 = simd(1, "f32");
  std::string convert = "  %x = builtin.unrealized_conversion_cast %f : f32 to " + f32 + "\n";
  // Minimum and maximum are custom even for a single f32 lane, while abs and round on the same
  // operand are not.
  EXPECT_TRUE(lowering.hasCustomLowering(
      first(convert + "  %m = pop.min %x, %x : (" + f32 + ", " + f32 + ") -> " + f32, "pop.min")));
  EXPECT_TRUE(lowering.hasCustomLowering(
      first(convert + "  %m = pop.max %x, %x : (" + f32 + ", " + f32 + ") -> " + f32, "pop.max")));
  EXPECT_FALSE(lowering.hasCustomLowering(first(convert + "  %m = pop.abs %x : " + f32 + " to " + f32, "pop.abs")));
  EXPECT_FALSE(lowering.hasCustomLowering(first(convert + "  %m = pop.round %x : " + f32 + " to " + f32, "pop.round")));
  EXPECT_FALSE(lowering.hasCustomLowering(first("  %c = llvm.mlir.constant(1 : i32) : i32", "llvm.mlir.constant")));
  EXPECT_FALSE(lowering.hasCustomLowering(nullptr));

  // The two answers are independent. The prefix "llvm.air." makes a call custom whatever follows,
  // even nothing; a barrier is matched by its full name, with or without "llvm.". So
  // "air.wg.barrier" is a barrier without being custom, and "llvm.air.wg.barrier.x" is the
  // reverse.
  struct Case {
    const char *name;
    bool custom;
    bool barrier;
  } cases[] = {
      {"llvm.air", false, false},
      {"llvm.air.", true, false},
      {"llvm.air.fast_sin", true, false},
      {"llvm.airx.fast_sin", false, false},
      {"air.wg.barrier", false, true},
      {"llvm.air.wg.barrier", true, true},
      {"llvm.air.simdgroup.barrier", true, true},
      {"air.simdgroup.barrier", false, true},
      {"llvm.air.wg.barrier.x", true, false},
      {"llvm.nvvm.barrier0", false, false},
      {"llvm.", false, false},
      {"", false, false},
  };
  for (const Case &c : cases) {
    mlir::Operation *op = intrinsic(c.name);
    ASSERT_TRUE(op);
    EXPECT_EQ(lowering.hasCustomLowering(op), c.custom) << c.name;
    EXPECT_EQ(lowering.isBarrier(op), c.barrier) << c.name;
  }
  EXPECT_FALSE(lowering.isBarrier(nullptr));
}

/// A target description and the handle the hooks take.
struct Target {
  // The triple is fixed, since the tests vary the chip name alone. The stored pointer aims into
  // this object, so a Target is built in place and not copied.
  explicit Target(llvm::StringRef cpu)
      : description(llvm::Triple("air64-apple-macosx15.0.0"), cpu, llvm::DataLayout()), pointer(&description) {}
  TargetDescriptionHandle handle() const { return &pointer; }
  TargetDescription description;
  const TargetDescription *pointer;
};

// A generation can be written as "1" or "apple-m1", and a variant after a hyphen does not change
// it: "apple-m2-max" still counts as 2. Characters directly after the digit do, so "apple-m10" and
// "apple-m1x" are not generation 1. Names without a usable number count as supporting the type.
TEST_F(MetalLoweringTest, Bfloat16IsMissingOnTheFirstTwoGenerations) {
  struct Case {
    const char *cpu;
    bool missing;
  } cases[] = {
      {"1", true},          {"2", true},         {"apple-m1", true},
      {"apple-m2", true},   {"1-pro", true},     {"apple-m2-max", true},
      {"3", false},         {"apple-m3", false}, {"apple-m1x", false},
      {"apple-m10", false}, {"12", false},       {"", false},
      {"apple-m", false},   {"-1", false},
  };
  for (const Case &c : cases) {
    Target target(c.cpu);
    EXPECT_EQ(lowering.isDTypeUnsupported(DType::BF16, target.handle()), c.missing) << c.cpu;
    // The chip restricts BF16 alone among the three types tried; F32 and F16 stay available on the
    // same targets.
    EXPECT_FALSE(lowering.isDTypeUnsupported(DType::F32, target.handle())) << c.cpu;
    EXPECT_FALSE(lowering.isDTypeUnsupported(DType::F16, target.handle())) << c.cpu;
  }
  // No target: no chip to lack it.
  EXPECT_FALSE(lowering.isDTypeUnsupported(DType::BF16, nullptr));
  // A valid handle may still lead to a null description, which has to be treated like no target.
  const TargetDescription *none = nullptr;
  EXPECT_FALSE(lowering.isDTypeUnsupported(DType::BF16, &none));
}

// A cast is direct when exactly one side is an integer and the float side has at least 16 bits.
// Bool and the address-sized codes 2 and 3 count as integers. Float to float and integer to
// integer are refused, as are the 8-bit and 4-bit float formats.
TEST_F(MetalLoweringTest, DirectIntFloatCasts) {
  struct Case {
    DType from, to;
    bool direct;
  } cases[] = {
      {DType::SI32, DType::F16, true},    {DType::F32, DType::UI8, true},        {DType::Bool, DType::F32, true},
      {DType(3), DType::BF16, true},      {DType(2), DType::F64, true},          {DType::SI32, DType::F8E4M3FN, false},
      {DType::F8E5M2, DType::SI8, false}, {DType::F4E2M1FN, DType::SI32, false}, {DType::F32, DType::F16, false},
      {DType::SI32, DType::SI64, false},  {DType::Bool, DType::UI8, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(lowering.supportsDirectIntFloatCast(c.from, c.to), c.direct) << int(c.from) << " to " << int(c.to);
}

TEST_F(MetalLoweringTest, PointerArgumentsInTheGenericSpaceGoThroughAPointer) {
  mlir::Type pointer = type("!plix.ptr<" + simd(1, "f32") + ", 0 : index>");
  // A pointer argument is wrapped in a second pointer, also in space 0, so the kernel receives the
  // address of the pointer.
  mlir::Type indirect = lowering.getIndirectPointerArgType(pointer, 0);
  EXPECT_EQ(indirect, type("!plix.ptr<!plix.ptr<" + simd(1, "f32") + ", 0 : index>, 0 : index>"));
  // The separate number decides: the type still says space 0, yet passing 1 gives null. Types that
  // are not PLIX pointers and the null type give null too.
  EXPECT_FALSE(lowering.getIndirectPointerArgType(pointer, 1));
  EXPECT_FALSE(lowering.getIndirectPointerArgType(type(simd(1, "f32")), 0));
  EXPECT_FALSE(lowering.getIndirectPointerArgType(mlir::Type(), 0));
}

TEST_F(MetalLoweringTest, MarkKernelAppendsToPassthrough) {
  mlir::Operation *op = first("", "llvm.func");
  ASSERT_TRUE(op);
  auto function = llvm::cast<mlir::LLVM::LLVMFuncOp>(op);
  // The function has no passthrough list yet, so marking has to create one holding the name and
  // value pair.
  lowering.markKernel(function);
  EXPECT_EQ(mlir::Attribute(function.getPassthroughAttr()), attribute("[[\"metal.kernel\", \"true\"]]"));
  function.setPassthroughAttr(llvm::cast<mlir::ArrayAttr>(attribute("[\"noinline\"]")));
  // Marking appends to what is there and does not look for an earlier mark: after two calls
  // "noinline" is kept and the pair stands twice. Mark a function once to avoid the repeat.
  lowering.markKernel(function);
  lowering.markKernel(function);
  EXPECT_EQ(mlir::Attribute(function.getPassthroughAttr()),
            attribute("[\"noinline\", [\"metal.kernel\", \"true\"], [\"metal.kernel\", \"true\"]]"));
}

// Signedness is dropped, so si16 gives "i16", and a vector puts its length in front, so
// vector<4xf32> gives "v4f32". A SIMD type keeps the prefix even for one lane: "v1f32", not "f32".
// Scalable vectors and vectors of rank zero or two have no suffix, nor do SIMD types with zero
// lanes or an unresolved width or element.
TEST_F(MetalLoweringTest, TypeSuffixes) {
  struct Case {
    std::string type;
    // An empty optional means that no AIR name can be formed, and callers have to give up on the
    // function instead of using an empty suffix.
    std::optional<std::string> suffix;
  } cases[] = {
      {"i1", "i1"},
      {"i32", "i32"},
      {"si16", "i16"},
      {"f16", "f16"},
      {"f64", "f64"},
      {"bf16", "bf16"},
      {"f8E5M2", "f8e5m2"},
      {"f8E4M3FN", "f8e4m3fn"},
      {"f8E4M3", "f8e4m3"},
      {"f8E4M3FNUZ", "f8"},
      {"vector<4xf32>", "v4f32"},
      {"vector<2xi64>", "v2i64"},
      {simd(8, "si32"), "v8i32"},
      {simd(1, "f32"), "v1f32"},
      {simd(4, "bf16"), "v4bf16"},
      {simd(2, "bool"), "v2i1"},
      // Nothing AIR has a name for.
      {"index", std::nullopt},
      {"!llvm.ptr", std::nullopt},
      {"!llvm.ptr<1>", std::nullopt},
      {"!llvm.struct<(i32, f32)>", std::nullopt},
      {"vector<f32>", std::nullopt},
      {"vector<[4]xf32>", std::nullopt},
      {"vector<2x4xf32>", std::nullopt},
      {"vector<4xindex>", std::nullopt},
      {"complex<f32>", std::nullopt},
      {simd(4, "address"), std::nullopt},
      {simd(4, "index"), std::nullopt},
      {simd(4, "113"), std::nullopt}, // complex<f32>
      {simd(0, "f32"), std::nullopt},
      {"!plix.simd<#plix.type<index>, #plix.dtype<f32>>", std::nullopt},
      {"!plix.simd<4 : index, #plix.type<f32>>", std::nullopt},
      {"!plix.ptr<" + simd(1, "f32") + ", 1 : index>", std::nullopt},
  };
  for (const Case &c : cases)
    EXPECT_EQ(getAIRTypeSuffix(type(c.type)), c.suffix) << c.type;
  EXPECT_EQ(getAIRTypeSuffix(mlir::Type()), std::nullopt);
}

// In these rows, codes 2 to 4 and those from 0x80 up give 's' when odd and 'u' when even. Code 1
// gives 'u' although it is odd, and the others give 'f'.
TEST_F(MetalLoweringTest, ClassLettersAndTypeNames) {
  struct Case {
    int code;
    char letter;
  } cases[] = {{1, 'u'},    {2, 'u'},    {3, 's'},  {4, 'u'},  {0x80, 'u'}, {0x81, 's'}, {0x8A, 'u'},
               {0x8B, 's'}, {0x8D, 's'}, {79, 'f'}, {81, 'f'}, {64, 'f'},   {0, 'f'},    {65, 'f'}};
  for (const Case &c : cases)
    EXPECT_EQ(getAIRTypeClassLetter(DType(c.code)), c.letter) << c.code;

  mlir::Type i32 = type("i32");
  mlir::Type f32x4 = type("vector<4xf32>");
  // The name joins the class letter and the type suffix with a dot. The letter comes from the
  // element type passed alongside, because i32 itself does not tell signed from unsigned.
  EXPECT_EQ(getAIRConvertTypeName(i32, DType::SI32), "s.i32");
  EXPECT_EQ(getAIRConvertTypeName(f32x4, DType::F32), "f.v4f32");
  // Without a suffix there is no name at all, not a lone letter.
  EXPECT_EQ(getAIRConvertTypeName(type("!llvm.ptr"), DType(2)), std::nullopt);
  // Atomic names keep the letter for integers, as in "s.i32" and "u.i16", but drop it for floats,
  // which give plain "f32".
  EXPECT_EQ(getAIRAtomicTypeName(i32, DType::SI32), "s.i32");
  EXPECT_EQ(getAIRAtomicTypeName(type("i16"), DType::UI16), "u.i16");
  EXPECT_EQ(getAIRAtomicTypeName(type("f32"), DType::F32), "f32");
  EXPECT_EQ(getAIRAtomicTypeName(type("index"), DType(3)), std::nullopt);
}

/// Collects the errors emitted while it lives.
struct Errors {
  // The handler captures this object's address, so an Errors has to stay where it was constructed.
  explicit Errors(mlir::MLIRContext &context)
      : handler(&context, [this](mlir::Diagnostic &diagnostic) {
          text += diagnostic.str() + "\n";
          // Returning success marks the diagnostic as handled, which keeps it from reaching other
          // handlers.
          return mlir::success();
        }) {}
  // Hands over the collected text and leaves it empty, so each check sees just the errors since
  // the previous one.
  std::string take() { return std::exchange(text, {}); }
  // Declared before the handler, so the text exists when the handler is registered and is
  // destroyed after it is removed.
  std::string text;
  mlir::ScopedDiagnosticHandler handler;
};

TEST_F(MetalLoweringTest, AtomicTypesOrderingsAndAddressSpaces) {
  mlir::Operation *op = first("", "llvm.return");
  ASSERT_TRUE(op);
  // Created after the parse above, so the collected text begins with the errors of the checks
  // below.
  Errors errors(context);
  const std::string typeError = "Atomic operation is not supported for this type on Apple GPU\n";

  struct TypeCase {
    DType dtype;
    bool supported;
  } types[] = {{DType::SI32, true},  {DType::UI32, true}, {DType::F32, true},   {DType::Bool, false},
               {DType::SI16, false}, {DType::F16, false}, {DType::SI64, false}, {DType::F64, false}};
  // No explicit width and a default data layout, whose pointers are 64 bits wide.
  Target plain("");
  for (const TypeCase &c : types) {
    EXPECT_EQ(mlir::succeeded(verifyAIRAtomicType(op, c.dtype, plain.handle())), c.supported) << int(c.dtype);
    EXPECT_EQ(mlir::succeeded(verifyAIRAtomicType(op, c.dtype, nullptr)), c.supported) << int(c.dtype);
    // A refused type reports one error per call, and two calls were made: with a target and
    // without.
    EXPECT_EQ(errors.take(), c.supported ? "" : typeError + typeError) << int(c.dtype);
  }
  // Address-sized types need a target whose pointers are 32 bits wide.
  TargetDescription narrow(llvm::Triple("air64-apple-macosx15.0.0"), "", llvm::DataLayout(), 32u);
  TargetDescription wide(llvm::Triple("air64-apple-macosx15.0.0"), "", llvm::DataLayout("e-p:32:32"), 64u);
  TargetDescription layout(llvm::Triple("air64-apple-macosx15.0.0"), "", llvm::DataLayout("e-p:32:32"));
  const TargetDescription *narrowPointer = &narrow, *widePointer = &wide, *layoutPointer = &layout, *none = nullptr;
  for (DType dtype : {DType(2), DType(3), DType(4)}) {
    EXPECT_TRUE(mlir::succeeded(verifyAIRAtomicType(op, dtype, &narrowPointer)));
    EXPECT_TRUE(mlir::succeeded(verifyAIRAtomicType(op, dtype, &layoutPointer)));
    EXPECT_EQ(errors.take(), "");
    EXPECT_TRUE(mlir::failed(verifyAIRAtomicType(op, dtype, &widePointer)));
    EXPECT_TRUE(mlir::failed(verifyAIRAtomicType(op, dtype, plain.handle())));
    EXPECT_TRUE(mlir::failed(verifyAIRAtomicType(op, dtype, &none)));
    EXPECT_TRUE(mlir::failed(verifyAIRAtomicType(op, dtype, nullptr)));
    // One message for each of the four refused calls: the wide target, the default layout, the
    // null description and the null handle.
    EXPECT_EQ(errors.take(), typeError + typeError + typeError + typeError);
  }

  const char *orderings[] = {"", "", "", "", "acquire", "release", "acquire_release", "seq_cst", "seq_cst"};
  // The table is shifted by one so that code -1 has an entry: code 3 reads index 4, "acquire".
  // Codes up to 2 have an empty name and are accepted; 6 and 7 share the name "seq_cst".
  for (int64_t code = -1; code <= 7; ++code) {
    std::string name = orderings[code + 1];
    EXPECT_EQ(mlir::succeeded(verifyAIRAtomicOrdering(op, code)), name.empty()) << code;
    EXPECT_EQ(errors.take(), name.empty() ? "" : "Apple GPU does not support `" + name + "` atomic ordering\n");
  }

  // Spaces 0 and 1 both map to 1, 3 stays 3, and a space that is not an integer falls back to 1.
  // The last row is 2 to the power 32: cut to 32 bits it would be 0 and pass, so the full value
  // has to be compared.
  struct SpaceCase {
    const char *space;
    std::optional<unsigned> air;
  } spaces[] = {{"0 : index", 1u},        {"1 : index", 1u},           {"3 : index", 3u},
                {"#plix.dtype<f32>", 1u}, {"2 : index", std::nullopt}, {"4294967296 : i64", std::nullopt}};
  for (const SpaceCase &c : spaces) {
    mlir::Type pointer = type(std::string("!plix.ptr<") + simd(1, "si32") + ", " + c.space + ">");
    mlir::FailureOr<unsigned> air = getAIRAtomicAddressSpace(op, pointer);
    EXPECT_EQ(mlir::succeeded(air) ? std::optional<unsigned>(*air) : std::nullopt, c.air) << c.space;
  }
  // Both refused rows are collected before this check, so their messages appear together in row
  // order, the large number unshortened.
  EXPECT_EQ(errors.take(), "Atomic operation is only supported for local (3) and global (1) address spaces on Apple "
                           "GPU, but got address space '2'\n"
                           "Atomic operation is only supported for local (3) and global (1) address spaces on Apple "
                           "GPU, but got address space '4294967296'\n");
  // Not a PLIX pointer: declined without an error.
  EXPECT_TRUE(mlir::failed(getAIRAtomicAddressSpace(op, type("!llvm.ptr<1>"))));
  EXPECT_EQ(errors.take(), "");
}

/// Replaces "test.air_call" {callee = name, suffixes} with a call of the AIR
/// function that getOrInsertAIRFunction gives for it.
class TestAIRCallPattern : public mlir::ConversionPattern {
public:
  // Matches by operation name, because "test.air_call" is not a registered operation with a class.
  TestAIRCallPattern(mlir::TypeConverter &converter, mlir::MLIRContext *context, mlir::SymbolTable &symbols)
      : mlir::ConversionPattern(converter, "test.air_call", 1, context), symbols(symbols) {}

  mlir::LogicalResult matchAndRewrite(mlir::Operation *op, llvm::ArrayRef<mlir::Value> operands,
                                      mlir::ConversionPatternRewriter &rewriter) const override {
    // Obtains the enclosing module and the converted result types, and may decline before the IR
    // is touched.
    mlir::FailureOr<AIRPatternFrame> frame = beginAIRPattern(op, *getTypeConverter(), symbols);
    if (mlir::failed(frame))
      return mlir::failure();
    // A test operation has to carry "callee", since its value is read without a check. For
    // "suffixes" the mere presence counts.
    AIRFunctionRequest request{op->getAttrOfType<mlir::StringAttr>("callee").str(), op->hasAttr("suffixes")};
    mlir::ValueRange values(operands);
    mlir::FailureOr<mlir::LLVM::LLVMFuncOp> function =
        getOrInsertAIRFunction(symbols, rewriter, frame->module, request, op, values.getTypes(), frame->resultTypes);
    // Failing here, before the call is replaced, leaves the illegal operation in place, and so the
    // whole conversion fails.
    if (mlir::failed(function))
      return mlir::failure();
    replaceWithAIRCall(rewriter, op, *function, values);
    return mlir::success();
  }

private:
  // Held by reference and shared with the caller, so the table has to outlive the conversion.
  mlir::SymbolTable &symbols;
};

class AIRFunctionTest : public CompilerDialectsTest {
protected:
  // "test.air_call" belongs to no loaded dialect, so the parser accepts it only with this setting.
  AIRFunctionTest() { context.allowUnregisteredDialects(); }

  /// Lowers every "test.air_call" of \p text; the module when that succeeds.
  mlir::OwningOpRef<mlir::ModuleOp> lower(llvm::StringRef text) {
    mlir::OwningOpRef<mlir::ModuleOp> module = mlir::parseSourceString<mlir::ModuleOp>(text, &context);
    EXPECT_TRUE(module) << text.str();
    if (!module)
      return {};
    mlir::TypeConverter converter;
    // Maps a type to itself, so operands and results reach the pattern unchanged.
    converter.addConversion([](mlir::Type type) { return type; });
    // Built from the parsed module, so functions already declared in the text can be found by
    // name.
    mlir::SymbolTable symbols(*module);
    mlir::RewritePatternSet patterns(&context);
    patterns.add<TestAIRCallPattern>(converter, &context, symbols);
    mlir::ConversionTarget target(context);
    // LLVM operations are legal and the test call is illegal. The conversion is partial, so
    // operations with no stated legality, such as the module, may remain.
    target.addLegalDialect<mlir::LLVM::LLVMDialect>();
    target.addIllegalOp(mlir::OperationName("test.air_call", &context));
    mlir::ConversionConfig config;
    // Without rollback, changes made by a pattern take effect at once, so a pattern has to decide
    // on failure before it modifies the IR.
    config.allowPatternRollback = false;
    if (mlir::failed(mlir::applyPartialConversion(*module, target, std::move(patterns), config)))
      return {};
    // A successful conversion still has to leave a valid module, which catches a call that does
    // not fit its declaration.
    EXPECT_TRUE(mlir::succeeded(mlir::verify(*module)));
    return module;
  }

  mlir::LLVM::LLVMFuncOp function(mlir::ModuleOp module, llvm::StringRef name) {
    return module.lookupSymbol<mlir::LLVM::LLVMFuncOp>(name);
  }
};

TEST_F(AIRFunctionTest, BarriersAreConvergentWithoutSuffixes) {
  mlir::OwningOpRef<mlir::ModuleOp> module = lower(R"(
    llvm.func @air.simdgroup.barrier(i32)
    llvm.func @f(%i: i32) {
      "test.air_call"(%i) {callee = "air.wg.barrier", suffixes} : (i32) -> ()
      "test.air_call"(%i) {callee = "air.wg.barrier", suffixes} : (i32) -> ()
      "test.air_call"(%i) {callee = "air.simdgroup.barrier", suffixes} : (i32) -> ()
      "test.air_call"(%i, %i) {callee = "air.other", suffixes} : (i32, i32) -> ()
      llvm.return
    })");
  ASSERT_TRUE(module);
  mlir::LLVM::LLVMFuncOp declared = function(*module, "air.wg.barrier");
  ASSERT_TRUE(declared);
  // Convergent keeps the optimizer from making a barrier depend on additional control flow.
  EXPECT_TRUE(declared.getConvergent());
  EXPECT_TRUE(declared.isExternal());
  EXPECT_TRUE(llvm::isa<mlir::LLVM::LLVMVoidType>(declared.getFunctionType().getReturnType()));
  // The declaration has to sit directly in the module, although the request comes from inside f.
  EXPECT_EQ(declared->getBlock(), module->getBody());
  EXPECT_TRUE(declared->isBeforeInBlock(function(*module, "f"))) << "declared at the start of the module";
  // Found, and made convergent.
  mlir::LLVM::LLVMFuncOp found = function(*module, "air.simdgroup.barrier");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found.getConvergent());
  // Suffixes for every other name, adjacent repeats once; not convergent.
  mlir::LLVM::LLVMFuncOp other = function(*module, "air.other.i32");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other.getConvergent());
  int barrierDeclarations = 0;
  module->walk([&](mlir::LLVM::LLVMFuncOp op) { barrierDeclarations += op.getSymName().contains("barrier"); });
  // The declaration from the text and one inserted declaration: the two calls of "air.wg.barrier"
  // share the latter.
  EXPECT_EQ(barrierDeclarations, 2);
}

// The declaration expects a pointer in space 1. The call with %p, in space 0, needs a cast, and
// the call with %q does not, which gives one cast for two calls.
TEST_F(AIRFunctionTest, FoundDeclarationTakesPointersOfAnotherAddressSpace) {
  mlir::OwningOpRef<mlir::ModuleOp> module = lower(R"(
    llvm.func @air.atomic.thing(!llvm.ptr<1>, i32) -> i32
    llvm.func @f(%p: !llvm.ptr, %q: !llvm.ptr<1>, %i: i32) {
      %0 = "test.air_call"(%p, %i) {callee = "air.atomic.thing"} : (!llvm.ptr, i32) -> i32
      %1 = "test.air_call"(%q, %0) {callee = "air.atomic.thing"} : (!llvm.ptr<1>, i32) -> i32
      llvm.return
    })");
  ASSERT_TRUE(module);
  int casts = 0, calls = 0;
  module->walk([&](mlir::Operation *op) {
    if (auto cast = llvm::dyn_cast<mlir::LLVM::AddrSpaceCastOp>(op)) {
      ++casts;
      EXPECT_EQ(cast.getType(), mlir::LLVM::LLVMPointerType::get(&context, 1));
    }
    if (auto call = llvm::dyn_cast<mlir::LLVM::CallOp>(op)) {
      ++calls;
      EXPECT_EQ(call.getCallee(), "air.atomic.thing");
    }
  });
  EXPECT_EQ(casts, 1);
  EXPECT_EQ(calls, 2);
}

TEST_F(AIRFunctionTest, FoundDeclarationOfAnotherTypeIsAnErrorNotACall) {
  std::string errors;
  mlir::ScopedDiagnosticHandler handler(&context, [&](mlir::Diagnostic &diagnostic) {
    errors += diagnostic.str() + "\n";
    return mlir::success();
  });
  // In the last case a pointer is declared but an i32 is passed. Only the address space of a
  // pointer may differ, so this is refused like the other mismatches.
  const char *cases[] = {
      // another parameter type, another count, another result, varargs
      R"(llvm.func @air.f(i64) -> i32
         llvm.func @f(%i: i32) { %0 = "test.air_call"(%i) {callee = "air.f"} : (i32) -> i32
                                 llvm.return })",
      R"(llvm.func @air.f(i32, i32) -> i32
         llvm.func @f(%i: i32) { %0 = "test.air_call"(%i) {callee = "air.f"} : (i32) -> i32
                                 llvm.return })",
      R"(llvm.func @air.f(i32) -> f32
         llvm.func @f(%i: i32) { %0 = "test.air_call"(%i) {callee = "air.f"} : (i32) -> i32
                                 llvm.return })",
      R"(llvm.func @air.f(i32, ...) -> i32
         llvm.func @f(%i: i32) { %0 = "test.air_call"(%i) {callee = "air.f"} : (i32) -> i32
                                 llvm.return })",
      R"(llvm.func @air.f(!llvm.ptr) -> i32
         llvm.func @f(%i: i32) { %0 = "test.air_call"(%i) {callee = "air.f"} : (i32) -> i32
                                 llvm.return })",
  };
  for (const char *text : cases) {
    // Cleared for each text, so a message left from an earlier case cannot satisfy the check
    // below.
    errors.clear();
    EXPECT_FALSE(lower(text)) << text;
    EXPECT_NE(errors.find("cannot call AIR function 'air.f' of type"), std::string::npos) << errors;
  }
}

TEST_F(AIRFunctionTest, NamesWithoutSuffixDecline) {
  // An LLVM pointer has no AIR suffix: no declaration, no call.
  std::string errors;
  mlir::ScopedDiagnosticHandler handler(&context, [&](mlir::Diagnostic &diagnostic) {
    errors += diagnostic.str() + "\n";
    return mlir::success();
  });
  EXPECT_FALSE(lower(R"(llvm.func @f(%p: !llvm.ptr) {
                          %0 = "test.air_call"(%p) {callee = "air.f", suffixes} : (!llvm.ptr) -> i32
                          llvm.return })"));
  // The conversion may still report that the operation was left illegal, so the text is searched
  // for the mismatch message instead of being expected empty.
  EXPECT_EQ(errors.find("cannot call"), std::string::npos) << errors;
}

} // namespace
