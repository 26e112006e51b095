//===- test/metal/AIRPassTest.cpp - The AIR module pass and its type rules ===//
//
// What textual IR through the driver cannot show: the analyses the pass
// reports, what the context's diagnostic handler receives, and the type
// rules of the pointer rewrite on types no kernel spells out.
//
//===----------------------------------------------------------------------===//
#include "PassTestSupport.h"

#include "PLIX/backends/metal/MetalAIRPass.h"
#include "PLIX/backends/metal/MetalKernelPointerRewriter.h"

#include "llvm/IR/DiagnosticInfo.h"
#include "llvm/IR/DiagnosticPrinter.h"
#include "llvm/IR/LLVMContext.h"

using namespace llvm;
using namespace Q::PLIX;
using namespace Q::PLIX::testing;

namespace {

// Checks the Metal AIR module pass in two ways: whole runs over small parsed modules, and direct
// calls of the helpers that merge, map and replace pointer types. For a run, a handler set on the
// LLVMContext collects the text of each error, so a test can read both the returned
// PreservedAnalyses and what was reported. A module must be parsed in that same context, because
// the handler listens there. The type tests need no module: LLVM keeps one object per literal type
// in a context, so results are compared by address.
struct RecordingHandler : DiagnosticHandler {
  std::vector<std::string> *Errors;
  explicit RecordingHandler(std::vector<std::string> *errors) : Errors(errors) {}
  bool handleDiagnostics(const DiagnosticInfo &info) override {
    std::string text;
    raw_string_ostream stream(text);
    DiagnosticPrinterRawOStream printer(stream);
    info.print(printer);
    if (info.getSeverity() == DS_Error)
      Errors->push_back(text);
    // True tells LLVM that the diagnostic was dealt with. On false, LLVMContext::diagnose would
    // print it and, for an error, end the process before the test could look at it.
    return true;
  }
};

struct PassRun {
  LLVMContext context;
  std::vector<std::string> errors;
  PassAnalyses analyses;

  // The context owns the handler, which holds a bare pointer to errors, so both live in one object
  // and the handler is in place before a module is parsed.
  PassRun() { context.setDiagnosticHandler(std::make_unique<RecordingHandler>(&errors)); }

  PreservedAnalyses run(Module &module) { return MetalAIRPass().run(module, analyses.modules); }
};

TEST(MetalAIRPass, ReportsNothingPreservedAndLeavesAVerifiedModule) {
  PassRun pass;
  std::unique_ptr<Module> module = parseModule(pass.context, R"(
target triple = "air64-apple-macosx15.0.0"
define void @k(ptr %p) "metal.kernel" {
  store float 1.0, ptr %p
  ret void
}
)");
  PreservedAnalyses preserved = pass.run(*module);
  EXPECT_FALSE(preserved.areAllPreserved());
  // areAllPreserved() is false as soon as one analysis is dropped; this asks for a single analysis
  // that a partly preserving result could still claim.
  EXPECT_FALSE(preserved.getChecker<LazyCallGraphAnalysis>().preserved());
  EXPECT_EQ(verifierFindings(*module), "");
  EXPECT_TRUE(pass.errors.empty());
}

TEST(MetalAIRPass, ConflictIsAnErrorThroughTheContextAndNothingIsRewritten) {
  PassRun pass;
  // The select joins a kernel argument with a pointer into space 3, so no single address space
  // fits %s.
  std::unique_ptr<Module> module = parseModule(pass.context, R"(
target triple = "air64-apple-macosx15.0.0"
@tile = internal addrspace(3) global float 0.0
define void @k(ptr %p, i1 %c) "metal.kernel" {
  %s = select i1 %c, ptr %p, ptr addrspacecast (ptr addrspace(3) @tile to ptr)
  store float 1.0, ptr %s
  ret void
}
)");
  pass.run(*module);
  ASSERT_EQ(pass.errors.size(), 1u);
  EXPECT_NE(pass.errors[0].find("two different address spaces"), std::string::npos) << pass.errors[0];
  EXPECT_EQ(verifierFindings(*module), "");
  // The argument is still generic: a conflict leaves the signature alone.
  EXPECT_EQ(module->getFunction("k")->getArg(0)->getType()->getPointerAddressSpace(), 0u);
  // The rest of the pass still ran: the AIR triple is back, the kernel has
  // its record.
  EXPECT_EQ(module->getTargetTriple().str(), "air64-apple-macosx15.0.0");
  EXPECT_EQ(module->getNamedMetadata("air.kernel")->getNumOperands(), 1u);
}

TEST(MetalAIRPass, FeatureVersions) {
  // Parts are split at underscores and missing ones are 0, so "3" gives 3, 0, 0. Parsing ends at
  // the comma in "2_7_9,+x", and 4294967295, the largest uint32_t, must not wrap.
  struct Case {
    const char *Text;
    std::array<uint32_t, 3> Version;
  } cases[] = {{"2_8", {2, 8, 0}}, {"3", {3, 0, 0}},  {"2_7_9,+x", {2, 7, 9}},
               {"x", {0, 0, 0}},   {"1_", {1, 0, 0}}, {"4294967295_1", {4294967295u, 1, 0}}};
  for (const Case &c : cases)
    EXPECT_EQ(parseFeatureVersion(c.Text), c.Version) << c.Text;
}

struct TypeRules : ::testing::Test {
  LLVMContext context;
  // The context has to stay the first member, since these initializers use it in declaration
  // order.
  Type *generic = PointerType::get(context, 0);
  Type *device = PointerType::get(context, 1);
  Type *constant = PointerType::get(context, 2);
  Type *threadgroup = PointerType::get(context, 3);
  Type *i32 = Type::getInt32Ty(context);
};

TEST_F(TypeRules, Merge) {
  EXPECT_EQ(mergeTypes(generic, device), device);
  EXPECT_EQ(mergeTypes(device, generic), device);
  EXPECT_EQ(mergeTypes(device, threadgroup), nullptr);
  EXPECT_EQ(mergeTypes(device, nullptr), nullptr);
  // Arrays merge through their element type, but only at equal length: 2 against 3 gives null.
  EXPECT_EQ(mergeTypes(ArrayType::get(generic, 2), ArrayType::get(device, 2)), ArrayType::get(device, 2));
  EXPECT_EQ(mergeTypes(ArrayType::get(generic, 2), ArrayType::get(device, 3)), nullptr);
  auto *left = StructType::get(context, {generic, i32});
  auto *right = StructType::get(context, {device, i32});
  EXPECT_EQ(mergeTypes(left, right), right);
  EXPECT_EQ(mergeTypes(right, left), right);
  EXPECT_EQ(mergeTypes(StructType::get(context, ArrayRef<Type *>{constant}),
                       StructType::get(context, ArrayRef<Type *>{device})),
            nullptr);
}

TEST_F(TypeRules, MapKeepsPackingAndSpecificSpaces) {
  auto *named = StructType::create(context, {generic, threadgroup}, "named");
  auto *mapped = cast<StructType>(mapPointerAddressSpace(named, 1));
  EXPECT_TRUE(mapped->isLiteral());
  EXPECT_EQ(mapped->getElementType(0), device);
  EXPECT_EQ(mapped->getElementType(1), threadgroup);
  // A packed structure keeps its layout.
  auto *packed = StructType::get(context, {Type::getInt8Ty(context), generic}, /*isPacked=*/true);
  EXPECT_TRUE(cast<StructType>(mapPointerAddressSpace(packed, 1))->isPacked());
  EXPECT_EQ(mapPointerAddressSpace(ScalableVectorType::get(generic, 2), 1), ScalableVectorType::get(device, 2));
  EXPECT_TRUE(containsGenericPointer(ArrayType::get(StructType::get(context, {i32, generic}), 4)));
  EXPECT_FALSE(containsGenericPointer(StructType::get(context, {i32, device})));
}

TEST_F(TypeRules, ReplaceIndexed) {
  auto *pair = StructType::get(context, {generic, i32});
  EXPECT_EQ(replaceIndexedType(pair, {0}, device), StructType::get(context, {device, i32}));
  EXPECT_EQ(replaceIndexedType(pair, {2}, device), nullptr);
  // Index 7 lies beyond the 3 elements but still selects the element type, which all elements
  // share; 0 then picks the pointer field. In a structure an index past the end, such as 2 above,
  // gives null.
  EXPECT_EQ(replaceIndexedType(ArrayType::get(pair, 3), {7, 0}, device),
            ArrayType::get(StructType::get(context, {device, i32}), 3));
  EXPECT_EQ(replaceIndexedType(i32, {0}, device), nullptr);
  // An empty path replaces the whole type.
  EXPECT_EQ(replaceIndexedType(i32, {}, device), device);
}

} // namespace
