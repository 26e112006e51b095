//===- test/lowering/GPULoweringTest.cpp - NVPTX and AMDGPU hooks ---------===//
//
// The hooks of the GPU lowerings that the lit tests do not reach through the
// driver: native-cast lists by GPU, debug types and their uniquing, argument
// attributes, kernel marks, barriers and indirect argument types. Types and
// attributes are written in the compiler's syntax and read by its dialects
// (the stand-in library).
//
//===----------------------------------------------------------------------===//
#include "PLIX/lowering/DebugInfo.h"
#include "PLIX/lowering/GPUChecks.h"
#include "PLIX/lowering/amdgpu/AMDGPULowering.h"
#include "PLIX/lowering/nvptx/NVPTXLowering.h"
#include "test/lowering/CompilerDialectsTest.h"

#include "platform/plix/PLIXDialects.h"
#include "platform/plix/Registration.h"
#include "platform/plix/TargetDescription.h"

#include "mlir/AsmParser/AsmParser.h"
#include "mlir/Dialect/LLVMIR/LLVMDialect.h"
#include "mlir/Dialect/LLVMIR/NVVMDialect.h"
#include "mlir/IR/Builders.h"
#include "mlir/IR/BuiltinOps.h"
#include "mlir/IR/DialectRegistry.h"
#include "mlir/IR/MLIRContext.h"
#include "mlir/Parser/Parser.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using namespace Q;
using namespace Q::PLIX;

namespace {

// Calls the hooks of the NVPTX and AMDGPU lowerings directly and compares their answers with
// tables of expected values. Tests that need a GPU wrap a triple and a CPU name in a Target and
// pass its handle; tests that need types, attributes or functions run on this fixture, whose
// inherited context reads the compiler's syntax. Equality of types and attributes means identity
// in that context, so a value a hook builds can be compared with one parsed from text. The
// lowerings are made inside the tests and share no state between them.
class GPULowering : public CompilerDialectsTest {
protected:
  // NVVM has to be loaded before a test parses nvvm.barrier, because the parser rejects operations
  // of a dialect its context does not know.
  GPULowering() { context.getOrLoadDialect<mlir::NVVM::NVVMDialect>(); }
};

/// A target description and the handle the hooks take.
struct Target {
  // The pointer aims at this object's own description. A copy would still point into the original,
  // so build a Target in place.
  Target(llvm::StringRef triple, llvm::StringRef cpu)
      : description(llvm::Triple(triple), cpu, llvm::DataLayout()), pointer(&description) {}
  // The handle is the address of a member and is valid while the Target lives. A temporary Target
  // is enough for a hook called in the same full expression.
  TargetDescriptionHandle handle() const { return &pointer; }
  TargetDescription description;
  // This second level of indirection gives two ways to have no target: a null handle, and a handle
  // to a null pointer.
  const TargetDescription *pointer;
};

using CastList = std::vector<std::pair<int, int>>;

// Records the pairs as the hook reports them, in callback order and with repeats kept, so
// comparing lists also checks order and number of calls.
CastList nativeCasts(const TargetLowering &lowering, TargetDescriptionHandle handle) {
  CastList casts;
  // The types are stored as integers, which lets the tables below give raw codes and lets the test
  // framework print a mismatch.
  lowering.forEachNativeCast(handle, [&](DType from, DType to) { casts.emplace_back(int(from), int(to)); });
  return casts;
}

// The accepted rows pair an nvptx or nvptx64 triple with a number of 90 or more and at most one
// trailing "a". sm_90aa and sm_100f fail on their endings, sm_89 on its number, and the last two
// rows fail on the triple although sm_90 itself is accepted.
TEST(NVPTXLoweringHooks, NativeFP8ConversionByGPU) {
  struct Case {
    const char *triple;
    const char *cpu;
    bool native;
  } cases[] = {
      {"nvptx64-nvidia-cuda", "sm_90", true},       {"nvptx64-nvidia-cuda", "sm_90a", true},
      {"nvptx-nvidia-cuda", "sm_100", true},        {"nvptx64-nvidia-cuda", "sm_100a", true},
      {"nvptx64-nvidia-cuda", "sm_101", true},      {"nvptx64-nvidia-cuda", "sm_103", true},
      {"nvptx64-nvidia-cuda", "sm_120", true},      {"nvptx64-nvidia-cuda", "sm_120a", true},
      {"nvptx64-nvidia-cuda", "sm_89", false},      {"nvptx64-nvidia-cuda", "sm_100f", false},
      {"nvptx64-nvidia-cuda", "sm_90aa", false},    {"nvptx64-nvidia-cuda", "", false},
      {"nvptx64-nvidia-cuda", "a", false},          {"amdgcn-amd-amdhsa", "sm_90", false},
      {"x86_64-unknown-linux-gnu", "sm_90", false},
  };
  for (const Case &c : cases) {
    Target target(c.triple, c.cpu);
    EXPECT_EQ(supportsNativeFP8Conversion(target.handle()), c.native) << c.triple << " " << c.cpu;
  }
  // Both forms of absence have to answer false: here the handle is null, below it is valid but
  // leads to a null description.
  EXPECT_FALSE(supportsNativeFP8Conversion(nullptr));
  const TargetDescription *none = nullptr;
  EXPECT_FALSE(supportsNativeFP8Conversion(&none));
}

// sm_80 lies below the FP8 limit and reports the same empty list as a null handle. For sm_90a the
// whole list is compared, so a swapped, repeated or dropped pair fails.
TEST(NVPTXLoweringHooks, NativeCastsInOrder) {
  NVPTXLowering lowering;
  EXPECT_EQ(nativeCasts(lowering, Target("nvptx64-nvidia-cuda", "sm_80").handle()), CastList());
  EXPECT_EQ(nativeCasts(lowering, nullptr), CastList());
  EXPECT_EQ(nativeCasts(lowering, Target("nvptx64-nvidia-cuda", "sm_90a").handle()),
            CastList({{77, 79}, {75, 79}, {81, 77}, {81, 75}}));
}

// The instructions read FNUZ formats on gfx940-942 and FN formats on gfx950
// and gfx12: each GPU reports only the pairs it converts.
TEST(AMDGPULoweringHooks, NativeCastsByGPU) {
  AMDGPULowering lowering;
  // Pairs read (from, to). Code 81 is the target of the first two and the source of the last two;
  // the other list has the same shape with 77 and 75 in place of 78 and 76.
  CastList fnuz = {{78, 81}, {76, 81}, {81, 78}, {81, 76}};
  CastList fn = {{77, 81}, {75, 81}, {81, 77}, {81, 75}};
  // Rows with an empty list cover a GPU that reports no pairs, an empty name, and gfx942 under a
  // foreign triple. The last kind shows that the architecture is checked as well as the CPU name.
  struct Case {
    const char *triple;
    const char *cpu;
    CastList casts;
  } cases[] = {
      {"amdgcn-amd-amdhsa", "gfx940", fnuz}, {"amdgcn-amd-amdhsa", "gfx941", fnuz},
      {"amdgcn-amd-amdhsa", "gfx942", fnuz}, {"amdgcn-amd-amdhsa", "gfx950", fn},
      {"amdgcn-amd-amdhsa", "gfx1200", fn},  {"amdgcn-amd-amdhsa", "gfx1201", fn},
      {"amdgcn-amd-amdhsa", "gfx90a", {}},   {"amdgcn-amd-amdhsa", "gfx1100", {}},
      {"amdgcn-amd-amdhsa", "", {}},         {"r600--", "gfx942", {}},
      {"nvptx64-nvidia-cuda", "gfx942", {}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(nativeCasts(lowering, Target(c.triple, c.cpu).handle()), c.casts) << c.triple << " " << c.cpu;
  EXPECT_EQ(nativeCasts(lowering, nullptr), CastList());
}

// Each of the four formats is described as a struct with one member "__x" over an unsigned integer
// of the same width: F16 becomes "__half" over a 16-bit uint16_t. The expected text is parsed and
// compared as an attribute, so its spacing does not matter, but names, sizes and encoding do.
TEST_F(GPULowering, NVPTXDebugTypes) {
  NVPTXLowering lowering;
  struct Case {
    DType dtype;
    const char *expected;
  } cases[] = {
      {DType::F16, "#qdi.struct_type<name = \"__half\", elements = #qdi.member_type<name = \"__x\", baseType = "
                   "#qdi.basic_type<name = \"uint16_t\", sizeInBits = 16, alignInBits = 16, encoding = 7>>>"},
      {DType::BF16, "#qdi.struct_type<name = \"__nv_bfloat16\", elements = #qdi.member_type<name = \"__x\", "
                    "baseType = #qdi.basic_type<name = \"uint16_t\", sizeInBits = 16, alignInBits = 16, encoding = "
                    "7>>>"},
      {DType::F8E4M3FN, "#qdi.struct_type<name = \"__nv_fp8_e4m3\", elements = #qdi.member_type<name = \"__x\", "
                        "baseType = #qdi.basic_type<name = \"uint8_t\", sizeInBits = 8, alignInBits = 8, encoding = "
                        "7>>>"},
      {DType::F8E5M2, "#qdi.struct_type<name = \"__nv_fp8_e5m2\", elements = #qdi.member_type<name = \"__x\", "
                      "baseType = #qdi.basic_type<name = \"uint8_t\", sizeInBits = 8, alignInBits = 8, encoding = "
                      "7>>>"},
  };
  for (const Case &c : cases) {
    mlir::Attribute debugType = lowering.getDebugType(&context, c.dtype);
    std::string printed;
    // The text serves the failure message alone. The temporary stream ends with this statement, so
    // the string is complete when it is used.
    llvm::raw_string_ostream(printed) << debugType;
    EXPECT_EQ(debugType, attribute(c.expected)) << printed;
  }
  // A null attribute is the answer for types without such a wrapper struct, including the FNUZ
  // variants of the two FP8 formats above.
  for (DType none : {DType::F8E4M3FNUZ, DType::F8E5M2FNUZ, DType::F32, DType::UI8, DType::Invalid})
    EXPECT_FALSE(lowering.getDebugType(&context, none)) << int(none);
  // SI32 has a plain C name, whereas F16, which getDebugType describes as a struct, has none and
  // gives an empty optional.
  EXPECT_EQ(lowering.getCTypeName(DType::SI32), std::optional<std::string>("int32_t"));
  EXPECT_EQ(lowering.getCTypeName(DType::F16), std::nullopt);
}

// The debug type checks rely on equal parameters yielding the same object. Here one parameter
// changes at a time, to show that each of them takes part in the identity.
TEST_F(GPULowering, DebugAttributesAreUniqued) {
  mlir::Attribute basic = makeDIBasicType(&context, "uint16_t", 16, 16);
  ASSERT_TRUE(basic);
  EXPECT_EQ(basic, makeDIBasicType(&context, "uint16_t", 16, 16));
  EXPECT_NE(basic, makeDIBasicType(&context, "uint16_t", 16, 8));
  EXPECT_NE(basic, makeDIBasicType(&context, "uint16_t", 32, 16));
  EXPECT_NE(basic, makeDIBasicType(&context, "int16_t", 16, 16));
  // The compiler's own constructor meets the same object, and another
  // encoding is another attribute.
  auto name = mlir::StringAttr::get(&context, "uint16_t");
  // The helper takes no encoding argument. This match shows that it supplies 7, and the next line
  // that 8 would make a different attribute.
  EXPECT_EQ(basic, DebugInfo::DIBasicType::get(&context, name, 16, 16, 7));
  EXPECT_NE(basic, DebugInfo::DIBasicType::get(&context, name, 16, 16, 8));

  mlir::Attribute x = makeDIMemberType("x", basic);
  mlir::Attribute y = makeDIMemberType("y", basic);
  ASSERT_TRUE(x && y);
  EXPECT_EQ(x, makeDIMemberType("x", basic));
  mlir::Attribute xy[] = {x, y};
  mlir::Attribute yx[] = {y, x};
  auto pairName = mlir::StringAttr::get(&context, "pair");
  // The last argument is the number of elements to read from the array. Passing 1 below keeps x
  // alone and gives another struct, as does the reversed order.
  mlir::Attribute pair = makeDIStructType(pairName, xy, 2);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair, makeDIStructType(pairName, xy, 2));
  EXPECT_NE(pair, makeDIStructType(pairName, yx, 2));
  EXPECT_NE(pair, makeDIStructType(pairName, xy, 1));
  // A null array is valid together with a count of zero and builds a struct without members. A
  // member without a base type, in contrast, yields a null attribute.
  EXPECT_TRUE(makeDIStructType(pairName, nullptr, 0));
  EXPECT_FALSE(makeDIMemberType("x", mlir::Attribute()));
}

// Checks the positional arguments of the builder against named fields in the printed form, then
// takes the unit apart through its getters.
TEST_F(GPULowering, CompileUnitReadsBack) {
  auto file = mlir::StringAttr::get(&context, "kernel.py");
  mlir::Attribute unit = makeDICompileUnit(12, file, "plix", true, 2, 3);
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit, attribute("#qdi.compile_unit<sourceLanguage = 12, file = \"kernel.py\", producer = \"plix\", "
                            "isOptimized = true, emissionKind = 2, nameTableKind = 3>"));
  EXPECT_EQ(getDICompileUnitSourceLanguage(unit), 12u);
  EXPECT_EQ(getDICompileUnitFile(unit), file);
  EXPECT_EQ(getDICompileUnitProducer(unit).getValue(), "plix");
  EXPECT_TRUE(getDICompileUnitIsOptimized(unit));
  EXPECT_EQ(getDICompileUnitEmissionKind(unit), 2u);
  EXPECT_EQ(getDICompileUnitNameTableKind(unit), 3u);
  // Rebuilding from the getters has to give back the same uniqued object, which shows that no
  // field is lost or swapped on the way.
  mlir::Attribute rebuilt = makeDICompileUnit(
      getDICompileUnitSourceLanguage(unit), getDICompileUnitFile(unit), getDICompileUnitProducer(unit).getValue(),
      getDICompileUnitIsOptimized(unit), getDICompileUnitEmissionKind(unit), getDICompileUnitNameTableKind(unit));
  EXPECT_EQ(rebuilt, unit);
  EXPECT_NE(makeDICompileUnit(12, file, "plix", false, 2, 3), unit);
  // Anything else reads as zero.
  EXPECT_EQ(getDICompileUnitSourceLanguage(file), 0u);
  // Given an attribute that is not a compile unit, the producer getter returns null, so test it
  // before calling getValue. The builder likewise returns null when the file is null.
  EXPECT_FALSE(getDICompileUnitProducer(file));
  EXPECT_FALSE(makeDICompileUnit(12, mlir::Attribute(), "plix", true, 1, 0));
}

// In a context without the debug dialect the builders return null instead of an attribute. The
// string attribute for the file is builtin and can still be made there.
TEST(DebugInfoWithoutDialect, BuildsNothing) {
  mlir::MLIRContext bare;
  EXPECT_FALSE(makeDIBasicType(&bare, "uint8_t", 8, 8));
  EXPECT_FALSE(makeDICompileUnit(12, mlir::StringAttr::get(&bare, "k.py"), "plix", true, 1, 0));
  EXPECT_FALSE(NVPTXLowering().getDebugType(&bare, DType::F16));
}

TEST_F(GPULowering, IndirectKernelArguments) {
  // A pointer in address space 1. Alone it is passed directly; inside a struct it makes the struct
  // indirect.
  const char *pointer = "!plix.ptr<!plix.simd<1 : index, #plix.dtype<f32>>, 1 : index>";
  // The outer struct holds an i32 and an inner struct, and the pointer sits in the inner one. The
  // search therefore has to descend into nested structs.
  std::string nested =
      std::string("!plix.struct<#plix.params<[#plix.type<i32>, #plix.type<!plix.struct<#plix.params<[#plix.type<") +
      pointer + ">]>>>]>>";
  // Structs of plain scalars, a bare pointer and an i32 stay direct. The "flagged" struct stays
  // direct as well, although it holds the same pointer as the second row.
  struct Case {
    std::string type;
    bool indirect;
  } cases[] = {
      {nested, true},
      {std::string("!plix.struct<#plix.params<[#plix.type<") + pointer + ">]>>", true},
      {"!plix.struct<#plix.params<[#plix.type<i32>, #plix.type<f32>]>>", false},
      {pointer, false},
      {std::string("!plix.struct<#plix.params<[#plix.type<") + pointer + ">]>, flagged>", false},
      {"i32", false},
  };
  for (const Case &c : cases) {
    mlir::Type argument = type(c.type);
    mlir::Type indirect = getIndirectKernelArgType(argument);
    if (!c.indirect) {
      EXPECT_FALSE(indirect) << c.type;
      continue;
    }
    // A pointer in address space 0, without its flag, to the struct itself.
    EXPECT_EQ(indirect, type("!plix.ptr<" + c.type + ", 0 : index>")) << c.type;
    // Both GPU lowerings have to agree with the shared helper, down to the same uniqued type.
    EXPECT_EQ(NVPTXLowering().getIndirectArgType(argument), indirect);
    EXPECT_EQ(AMDGPULowering().getIndirectArgType(argument), indirect);
  }
  EXPECT_FALSE(getIndirectKernelArgType(mlir::Type()));
}

// The hook appends to the list it is given: the grid constant mark is carried over and an
// alignment of 64 is added as an i32. Other names add nothing.
TEST_F(GPULowering, GridConstantArguments) {
  NVPTXLowering lowering;
  mlir::OpBuilder builder(&context);
  mlir::NamedAttrList result;
  lowering.convertArgumentAttribute(nullptr, builder.getNamedAttr("nvvm.grid_constant", builder.getUnitAttr()), result);
  ASSERT_EQ(result.getAttrs().size(), 2u);
  EXPECT_EQ(result.get("nvvm.grid_constant"), builder.getUnitAttr());
  EXPECT_EQ(result.get("llvm.align"), builder.getI32IntegerAttr(64));
  mlir::NamedAttrList other;
  // Neither an unrelated name nor one that merely starts with the grid constant's name may match,
  // so both calls leave the same list empty.
  lowering.convertArgumentAttribute(nullptr, builder.getNamedAttr("llvm.noalias", builder.getUnitAttr()), other);
  lowering.convertArgumentAttribute(nullptr, builder.getNamedAttr("nvvm.grid_constant_x", builder.getUnitAttr()),
                                    other);
  EXPECT_TRUE(other.empty());
}

TEST_F(GPULowering, KernelsAndBarriers) {
  mlir::OwningOpRef<mlir::ModuleOp> module = mlir::parseSourceString<mlir::ModuleOp>(R"mlir(
    llvm.func @f() {
      nvvm.barrier
      nvvm.barrier0
      llvm.return
    }
    llvm.func @g()
  )mlir",
                                                                                     &context);
  ASSERT_TRUE(module);
  auto f = module->lookupSymbol<mlir::LLVM::LLVMFuncOp>("f");
  auto g = module->lookupSymbol<mlir::LLVM::LLVMFuncOp>("g");
  NVPTXLowering nvptx;
  AMDGPULowering amdgpu;
  // Checked before marking, so that the later true can come only from markKernel.
  EXPECT_FALSE(nvptx.isKernel(f));
  nvptx.markKernel(f);
  EXPECT_TRUE(nvptx.isKernel(f));
  EXPECT_FALSE(amdgpu.isKernel(f));
  // The function g has no body, so marking works on a declaration too.
  amdgpu.markKernel(g);
  EXPECT_TRUE(amdgpu.isKernel(g));
  // The AMDGPU mark shows in the calling convention, here 91. The NVPTX lowering does not take it
  // for a kernel, just as AMDGPU did not accept the NVPTX mark on f.
  EXPECT_EQ(unsigned(g.getCConv()), 91u);
  EXPECT_FALSE(nvptx.isKernel(g));

  // The block of f holds nvvm.barrier, nvvm.barrier0 and the return, reached below as front, next
  // node and back.
  mlir::Operation *barrier = &f.getBody().front().front();
  EXPECT_TRUE(nvptx.isBarrier(barrier)) << barrier->getName().getStringRef().str();
  // The older barrier form is another operation.
  EXPECT_FALSE(nvptx.isBarrier(barrier->getNextNode()));
  EXPECT_FALSE(nvptx.isBarrier(&f.getBody().front().back()));
  EXPECT_FALSE(amdgpu.isBarrier(barrier));

  // The lowerings name different LLVM attributes for aggregate kernel arguments: byval implies a
  // copy for the callee, byref does not.
  EXPECT_EQ(nvptx.getKernelAggregateArgAttrName(), "llvm.byval");
  EXPECT_EQ(amdgpu.getKernelAggregateArgAttrName(), "llvm.byref");
  EXPECT_TRUE(nvptx.isGPU() && amdgpu.isGPU());
  EXPECT_FALSE(nvptx.isDefaultLowering() || amdgpu.isDefaultLowering());
}

// The names are near misses: a plural, and the right ending under two other dialect prefixes. The
// hook has to succeed, leave them unhandled and add no function attribute.
TEST_F(GPULowering, DialectAttributesOtherThanWorkGroupSize) {
  AMDGPULowering lowering;
  mlir::OpBuilder builder(&context);
  mlir::OwningOpRef<mlir::ModuleOp> module = mlir::ModuleOp::create(builder.getUnknownLoc());
  struct Case {
    const char *name;
  } cases[] = {{"rocdl.flat_work_group_sizes"}, {"nvvm.flat_work_group_size"}, {"llvm.flat_work_group_size"}};
  for (const Case &c : cases) {
    mlir::NamedAttrList functionAttributes;
    llvm::SmallVector<mlir::Attribute> extra;
    // Starts as true, so the false expected below must have been written by the hook.
    bool handled = true;
    // The value "bad" is no pair of sizes. Success shows that the value is not judged when the
    // name belongs to someone else.
    EXPECT_TRUE(mlir::succeeded(lowering.translateDialectAttribute(
        *module, builder.getNamedAttr(c.name, builder.getStringAttr("bad")), functionAttributes, extra, &handled)));
    EXPECT_FALSE(handled) << c.name;
    EXPECT_TRUE(functionAttributes.empty());
  }
}

} // namespace
