// Function bodies in AIR bitcode, against real readers: LLVM 22's reader and
// verifier on an llvm-stress corpus (compared with LLVM 22's own writer),
// LLVM 14's typed-pointer verifier on the same corpus after PointerRewriter,
// the AIR-specific mends, refusals and determinism.

#include "AIRTestSupport.h"
#include "PLIX/air/AIRBitcodeWriter.h"
#include "PLIX/air/AIRValueEnumerator.h"
#include "PLIX/backends/PointerElementTypes.h"
#include "PLIX/backends/PointerRewriter.h"

#include "llvm/AsmParser/Parser.h"
#include "llvm/Bitcode/BitcodeReader.h"
#include "llvm/Bitcode/BitcodeWriter.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/LLVMContext.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/PassManager.h"
#include "llvm/IR/TypedPointerType.h"
#include "llvm/IR/Verifier.h"
#include "llvm/IRReader/IRReader.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/Program.h"
#include "llvm/Support/SourceMgr.h"
#include "llvm/Support/raw_ostream.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

using namespace llvm;
using Q::PLIX::WriteAIRBitcodeToFile;
using namespace airtest;

namespace {

constexpr const char *AIRTriple = "air64-apple-macosx15.0.0";

Expected<std::string> tryWriteAIR(const Module &module) {
  std::string bytes;
  raw_string_ostream out(bytes);
  if (Error error = WriteAIRBitcodeToFile(module, out))
    return std::move(error);
  return bytes;
}

std::string printModule(const Module &module) {
  std::string text;
  raw_string_ostream out(text);
  module.print(out, nullptr);
  return text;
}

/// A temporary file removed on every path.
class TemporaryFile {
public:
  explicit TemporaryFile(StringRef suffix) { EXPECT_FALSE(sys::fs::createTemporaryFile("air-function", suffix, path)); }
  ~TemporaryFile() { sys::fs::remove(path); }
  std::string str() const { return std::string(path); }

private:
  SmallString<128> path;
};

/// Runs a tool with an argument vector; returns its exit status and what it
/// wrote to standard error.
std::pair<int, std::string> run(StringRef program, ArrayRef<StringRef> arguments) {
  TemporaryFile errors("txt");
  std::string errorPath = errors.str();
  std::optional<StringRef> redirects[] = {std::nullopt, std::nullopt, StringRef(errorPath)};
  std::string message;
  int status = sys::ExecuteAndWait(program, arguments, std::nullopt, redirects, 0, 0, &message);
  auto text = MemoryBuffer::getFile(errorPath);
  return {status, message + (text ? (*text)->getBuffer().str() : "")};
}

/// An llvm-stress module as the corpus uses it: AIR triple, every function
/// internal so that none counts as a kernel.
std::unique_ptr<Module> stressModule(LLVMContext &context, unsigned seed, unsigned size) {
  TemporaryFile file("ll");
  std::string seedArgument = "-seed=" + std::to_string(seed), sizeArgument = "-size=" + std::to_string(size);
  std::string path = file.str();
  auto [status, errors] =
      run(XELRT_LLVM_TOOLS "/llvm-stress", {"llvm-stress-22", seedArgument, sizeArgument, "-o", path});
  if (status != 0) {
    ADD_FAILURE() << "llvm-stress: " << errors;
    return nullptr;
  }
  SMDiagnostic diagnostic;
  std::unique_ptr<Module> module = parseIRFile(path, diagnostic, context);
  if (!module) {
    ADD_FAILURE() << diagnostic.getMessage().str();
    return nullptr;
  }
  module->setTargetTriple(Triple(AIRTriple));
  for (Function &function : *module)
    if (!function.isDeclaration())
      function.setLinkage(GlobalValue::InternalLinkage);
  return module;
}

/// Gives the module x86 fp80 and ppc fp128 values: every scalar float or
/// double result is widened to both, computed with, kept in memory, read
/// back and narrowed again, and the narrowed value replaces it.
void addWideFloats(Module &module) {
  LLVMContext &context = module.getContext();
  Type *fp80 = Type::getX86_FP80Ty(context), *ppc128 = Type::getPPC_FP128Ty(context);
  for (Function &function : module) {
    if (function.isDeclaration())
      continue;
    SmallVector<Instruction *, 16> floats;
    for (Instruction &instruction : instructions(function))
      if ((instruction.getType()->isFloatTy() || instruction.getType()->isDoubleTy()) && !isa<PHINode>(instruction))
        floats.push_back(&instruction);
    if (floats.empty())
      continue;
    IRBuilder<> entry(&*function.getEntryBlock().getFirstInsertionPt());
    Value *slot80 = entry.CreateAlloca(fp80), *slot128 = entry.CreateAlloca(ppc128);
    unsigned index = 0;
    for (Instruction *value : floats) {
      IRBuilder<> builder(value->getNextNode());
      Value *wide = builder.CreateFPExt(value, fp80);
      wide = builder.CreateFAdd(wide, ConstantFP::get(fp80, 1.25 + index));
      Value *pair = builder.CreateFPExt(value, ppc128);
      pair = builder.CreateFMul(pair, ConstantFP::get(ppc128, -3.5 - index++));
      builder.CreateStore(wide, slot80);
      builder.CreateStore(pair, slot128);
      Value *loaded80 = builder.CreateLoad(fp80, slot80);
      Value *loaded128 = builder.CreateLoad(ppc128, slot128);
      Value *less = builder.CreateFCmpOLT(loaded80, builder.CreateFPExt(builder.CreateFPTrunc(loaded128, fp80), fp80));
      Value *narrow = builder.CreateSelect(less, builder.CreateFPTrunc(loaded80, value->getType()),
                                           builder.CreateFPTrunc(loaded128, value->getType()));
      value->replaceUsesWithIf(narrow, [&](Use &use) {
        auto *user = dyn_cast<Instruction>(use.getUser());
        return user && user->getParent() && !isa<FPExtInst>(user);
      });
    }
  }
  std::string problems;
  raw_string_ostream out(problems);
  EXPECT_FALSE(verifyModule(module, &out)) << problems;
}

void runPointerRewriter(Module &module) {
  // The pass asks for no analysis.
  ModuleAnalysisManager modules;
  Q::PLIX::PointerRewriter().run(module, modules);
}

/// LLVM 14 reads typed pointers and checks that every use agrees with them.
void expectTypedPointerVerifierAccepts(const Module &module) {
  std::string air = writeAIR(module);
  ASSERT_FALSE(air.empty());
  TemporaryFile file("air");
  std::string path = file.str();
  {
    std::error_code code;
    raw_fd_ostream out(path, code);
    ASSERT_FALSE(code);
    out << air;
  }
  auto [status, errors] =
      run("/usr/bin/opt-14", {"opt-14", "-mtriple=x86_64-apple-macosx", "-passes=verify", "-disable-output", path});
  EXPECT_EQ(status, 0) << errors;
}

// The corpus: seeds 1 to 200 at three sizes, in slices that run in parallel.
// Odd seeds also compute with x86 fp80 and ppc fp128 values.
class StressCorpus : public testing::TestWithParam<std::tuple<unsigned, unsigned>> {};

TEST_P(StressCorpus, RoundTripsAndPassesTheTypedPointerVerifier) {
  auto [size, firstSeed] = GetParam();
  for (unsigned seed = firstSeed; seed < firstSeed + 50; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " size " + std::to_string(size));
    LLVMContext context;
    std::unique_ptr<Module> module = stressModule(context, seed, size);
    ASSERT_TRUE(module);
    if (seed % 2)
      addWideFloats(*module);
    expectRoundTrip(*module);
    runPointerRewriter(*module);
    expectRoundTrip(*module);
    expectTypedPointerVerifierAccepts(*module);
    if (HasFailure())
      return;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, StressCorpus,
                         testing::Combine(testing::Values(100u, 1000u, 3000u), testing::Values(1u, 51u, 101u, 151u)),
                         [](const auto &info) {
                           return "size" + std::to_string(std::get<0>(info.param)) + "_from" +
                                  std::to_string(std::get<1>(info.param));
                         });

// Every instruction kind of the lit test, read back by LLVM 22 as its own
// writer's output is, once the flags AIR drops are dropped on both sides.
TEST(AIRFunctionRoundTrip, EveryInstructionKind) {
  LLVMContext context;
  SMDiagnostic diagnostic;
  std::unique_ptr<Module> module = parseIRFile(XELRT_AIR_TESTS "/instructions.ll", diagnostic, context);
  ASSERT_TRUE(module) << diagnostic.getMessage().str();
  for (Instruction &instruction : instructions(*module->getFunction("arith"))) {
    if (auto *compare = dyn_cast<ICmpInst>(&instruction))
      compare->setSameSign(false);
    if (isa<FCmpInst>(instruction))
      instruction.copyFastMathFlags(FastMathFlags());
    if (isa<UIToFPInst>(instruction))
      instruction.setNonNeg(false);
  }
  expectRoundTrip(*module);
  runPointerRewriter(*module);
  expectRoundTrip(*module);
}

// The same bytes from another process and from a copy of the module in a
// new context.
TEST(AIRFunctionDeterminism, AcrossProcessesAndContexts) {
  LLVMContext context;
  std::unique_ptr<Module> module = stressModule(context, 7, 1000);
  ASSERT_TRUE(module);
  addWideFloats(*module);
  runPointerRewriter(*module);
  std::string bytes = writeAIR(*module);
  ASSERT_FALSE(bytes.empty());

  LLVMContext other;
  std::unique_ptr<Module> copy = parse(printModule(*module), other);
  ASSERT_TRUE(copy);
  EXPECT_EQ(writeAIR(*copy), bytes);

  TemporaryFile input("ll"), output("air");
  std::string inputPath = input.str(), outputPath = output.str();
  {
    std::error_code code;
    raw_fd_ostream out(inputPath, code);
    ASSERT_FALSE(code);
    module->print(out, nullptr);
  }
  auto [status, errors] = run(XELRT_AIR_WRITE, {"air-write", inputPath, "-o", outputPath});
  ASSERT_EQ(status, 0) << errors;
  auto written = MemoryBuffer::getFile(outputPath);
  ASSERT_TRUE(written);
  EXPECT_TRUE((*written)->getBuffer() == bytes);
}

// The getelementptr flag field holds one bit: only inbounds is written, so
// no flag combination can spill into the source element type, whatever that
// type's number. The index is a forward reference: the abbreviation is used
// all the same.
TEST(AIRFunctionMends, EveryGEPFlagCombinationKeepsItsSourceType) {
  const char *flagSets[] = {"", "inbounds", "nusw", "nuw", "nusw nuw", "inbounds nuw"};
  const char *sourceTypes[] = {"i8", "i16", "i32", "i64", "%pair", "[3 x float]", "<4 x i16>", "double"};
  for (const char *flags : flagSets) {
    SCOPED_TRACE(flags);
    std::string text = std::string("target triple = \"") + AIRTriple +
                       "\"\n%pair = type { i64, [3 x float] }\n"
                       "define internal void @f(ptr %p, i64 %i) {\n"
                       "  br label %second\n"
                       "first:\n";
    for (const char *type : sourceTypes)
      text += "  getelementptr " + std::string(flags) + " " + type + ", ptr %p, i64 %j\n";
    text += "  ret void\nsecond:\n  %j = add i64 %i, 1\n  br label %first\n}\n";
    LLVMContext context;
    std::unique_ptr<Module> module = parse(text, context);
    ASSERT_TRUE(module);
    std::string air = writeAIR(*module);
    LLVMContext readContext;
    Expected<std::unique_ptr<Module>> read = parseBitcodeFile(MemoryBufferRef(air, "gep"), readContext);
    ASSERT_TRUE(bool(read)) << toString(read.takeError());
    EXPECT_FALSE(verifyModule(**read, &errs()));
    std::vector<std::string> written;
    for (Instruction &instruction : instructions(*(*read)->getFunction("f")))
      if (auto *gep = dyn_cast<GetElementPtrInst>(&instruction)) {
        std::string name;
        raw_string_ostream out(name);
        gep->getSourceElementType()->print(out, false, /*NoDetails=*/true);
        written.push_back(name);
        EXPECT_EQ(gep->isInBounds(), StringRef(flags).contains("inbounds"));
        EXPECT_FALSE(gep->hasNoUnsignedWrap());
      }
    EXPECT_EQ(written, std::vector<std::string>(std::begin(sourceTypes), std::end(sourceTypes)));
  }
}

// A vector of pointers never takes the scalar typed pointer of its entry:
// the casts in front of its uses stay vector casts.
TEST(AIRFunctionMends, VectorOfPointersKeepsItsOwnType) {
  LLVMContext context;
  std::unique_ptr<Module> module = parse(std::string("target triple = \"") + AIRTriple +
                                             "\"\n"
                                             "define internal <2 x i32> @f(<2 x ptr> %base) {\n"
                                             "  %v = getelementptr i32, <2 x ptr> %base, <2 x i64> <i64 0, i64 1>\n"
                                             "  %l = call <2 x i32> @llvm.masked.gather.v2i32.v2p0(<2 x ptr> %v, i32 "
                                             "4, <2 x i1> splat (i1 true), <2 x i32> poison)\n"
                                             "  ret <2 x i32> %l\n}\n",
                                         context);
  ASSERT_TRUE(module);
  runPointerRewriter(*module);
  Q::PLIX::PointerElementTypeMap map = Q::PLIX::inferPointerElementTypes(*module);
  bool vectorEntry = false;
  for (const auto &[value, type] : map)
    vectorEntry |= value->getType()->isVectorTy();
  ASSERT_TRUE(vectorEntry) << "the inference no longer types vectors of pointers; this test needs a new input";
  expectRoundTrip(*module);
}

// A direct call names the callee's typed signature, as the callee's own
// record does: LLVM 14 rejects a call whose type differs from its callee's.
// The intrinsic table types stacksave's result and stackrestore's
// parameter; the name rule types the emask function's parameter.
TEST(AIRFunctionMends, DirectCallsUseTheCalleesTypedSignature) {
  LLVMContext context;
  std::unique_ptr<Module> module = parse(std::string("target triple = \"") + AIRTriple +
                                             "\"\n"
                                             "declare ptr @llvm.stacksave.p0()\n"
                                             "declare void @llvm.stackrestore.p0(ptr)\n"
                                             "declare void @llvm.agx3.fill.with.emask(ptr addrspace(1), i32)\n"
                                             "define internal void @f(ptr addrspace(1) %d) {\n"
                                             "  %s = call ptr @llvm.stacksave.p0()\n"
                                             "  call void @llvm.agx3.fill.with.emask(ptr addrspace(1) %d, i32 1)\n"
                                             "  call void @llvm.stackrestore.p0(ptr %s)\n"
                                             "  ret void\n}\n",
                                         context);
  ASSERT_TRUE(module);
  runPointerRewriter(*module);
  Q::PLIX::PointerElementTypeMap map = Q::PLIX::inferPointerElementTypes(*module);
  for (const char *name : {"llvm.stacksave.p0", "llvm.stackrestore.p0", "llvm.agx3.fill.with.emask"}) {
    Function *callee = module->getFunction(name);
    auto *typed = dyn_cast_or_null<TypedPointerType>(map.lookup(callee));
    ASSERT_TRUE(typed) << name;
    EXPECT_NE(typed->getElementType(), callee->getFunctionType()) << name;
  }
  expectRoundTrip(*module);
  expectTypedPointerVerifierAccepts(*module);
}

// A typed-pointer reader makes every block address an i8 pointer: globals
// and literal structures and tables holding block addresses are written with
// i8 pointers, as is a slot a block address is stored to, so that LLVM 14
// finds initializers, tables and stores of matching types.
TEST(AIRFunctionMends, BlockAddressesAreI8Pointers) {
  LLVMContext context;
  std::unique_ptr<Module> module =
      parse(std::string("target triple = \"") + AIRTriple +
                "\"\n"
                "@one = internal global ptr blockaddress(@f, %bb)\n"
                "@table = internal constant [2 x ptr] [ptr blockaddress(@f, %bb), ptr blockaddress(@f, %other)]\n"
                "@record = internal global { ptr, i32 } { ptr blockaddress(@f, %other), i32 7 }\n"
                "@plain = internal global ptr null\n"
                "define internal i32 @f(i32 %which, ptr %slot) {\n"
                "entry:\n"
                "  %at = getelementptr [2 x ptr], ptr @table, i32 0, i32 %which\n"
                "  %target = load ptr, ptr %at\n"
                "  store ptr blockaddress(@f, %bb), ptr %slot\n"
                "  indirectbr ptr %target, [label %bb, label %other]\n"
                "bb:\n  %r = load ptr, ptr @record\n  ret i32 1\n"
                "other:\n  %o = load ptr, ptr @one\n  store ptr %o, ptr @plain\n  ret i32 2\n}\n",
            context);
  ASSERT_TRUE(module);
  runPointerRewriter(*module);
  ASSERT_FALSE(verifyModule(*module, &errs()));
  Q::PLIX::PointerElementTypeMap map = Q::PLIX::inferPointerElementTypes(*module);
  auto *i8Pointer = TypedPointerType::get(Type::getInt8Ty(context), 0);
  auto element = [&](const char *name) {
    auto *typed = dyn_cast_or_null<TypedPointerType>(map.lookup(module->getNamedGlobal(name)));
    return typed ? typed->getElementType() : nullptr;
  };
  EXPECT_EQ(element("one"), i8Pointer);
  EXPECT_EQ(element("table"), ArrayType::get(i8Pointer, 2));
  EXPECT_EQ(element("record"), StructType::get(context, {i8Pointer, Type::getInt32Ty(context)}));
  EXPECT_EQ(element("plain"), PointerType::get(context, 0));
  expectRoundTrip(*module);
  expectTypedPointerVerifierAccepts(*module);
}

// What AIR has no record for is refused with the instruction and the
// function named, and nothing reaches the stream.
TEST(AIRFunctionRefusals, EachGivesItsErrorAndAnEmptyStream) {
  const Refusal refusals[] = {
      {"invoke",
       "declare void @g()\ndeclare i32 @personality(...)\n"
       "define internal void @f() personality ptr @personality {\n"
       "  invoke void @g() to label %ok unwind label %bad\nok:\n  ret void\n"
       "bad:\n  %l = landingpad { ptr, i32 } cleanup\n  resume { ptr, i32 } %l\n}\n",
       "AIR bitcode has no record for the 'invoke' instruction (in @f)"},
      {"fneg", "define internal float @f(float %x) {\n  %y = fneg float %x\n  ret float %y\n}\n",
       "AIR bitcode has no record for the 'fneg' instruction (in @f)"},
      {"freeze", "define internal i32 @f(i32 %x) {\n  %y = freeze i32 %x\n  ret i32 %y\n}\n",
       "AIR bitcode has no record for the 'freeze' instruction (in @f)"},
      {"ptrtoaddr", "define internal i64 @f(ptr %p) {\n  %a = ptrtoaddr ptr %p to i64\n  ret i64 %a\n}\n",
       "AIR bitcode has no record for the 'ptrtoaddr' instruction (in @f)"},
      {"ptrtoaddr expression",
       "@g = global i32 0\ndefine internal i64 @f() {\n  %a = add i64 ptrtoaddr (ptr @g to i64), 1\n  ret i64 %a\n}\n",
       "AIR bitcode has no record for the 'ptrtoaddr' instruction (in @f)"},
      // A table whose block addresses and null would need two element types.
      {"mixed table",
       "@t = internal global [2 x ptr] [ptr blockaddress(@f, %bb), ptr null]\n"
       "define internal void @f() {\nentry:\n  br label %bb\nbb:\n  ret void\n}\n",
       "AIR bitcode cannot carry an aggregate that mixes block addresses with values of other types"},
      // Without the pointer rewriter's bitcasts the load would read the
      // variable with another type than it is written with.
      {"block addresses used directly",
       "@one = internal global ptr blockaddress(@f, %bb)\n"
       "define internal ptr @f() {\nentry:\n  br label %bb\nbb:\n  %o = load ptr, ptr @one\n  ret ptr %o\n}\n",
       "@one holds block addresses and is used other than through a bitcast"},
  };
  for (const Refusal &refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    expectRefused(std::string("target triple = \"") + AIRTriple + "\"\n" + refusal.module, refusal.message);
  }
}

// Dialect flags AIR cannot carry are dropped, everything else survives.
TEST(AIRFunctionMends, FlagsWithoutAnAIRFormAreDropped) {
  LLVMContext context;
  std::unique_ptr<Module> module = parse(std::string("target triple = \"") + AIRTriple +
                                             "\"\n"
                                             "define internal float @f(i32 %a, i32 %b, float %x) {\n"
                                             "  %c = icmp samesign ult i32 %a, %b\n"
                                             "  %u = uitofp nneg i32 %a to float\n"
                                             "  %z = zext nneg i32 %b to i64\n"
                                             "  %t = trunc nuw i64 %z to i32\n"
                                             "  %o = or disjoint i32 %t, 1\n"
                                             "  %s = fadd fast float %u, %x\n"
                                             "  %e = fcmp nnan olt float %s, %x\n"
                                             "  %r = select i1 %e, float %s, float %x\n"
                                             "  ret float %r\n}\n",
                                         context);
  ASSERT_TRUE(module);
  std::string air = writeAIR(*module);
  std::string text = readAndPrint(air);
  EXPECT_NE(text.find("icmp ult i32"), std::string::npos) << text;
  EXPECT_NE(text.find("uitofp i32"), std::string::npos) << text;
  EXPECT_NE(text.find("zext nneg i32"), std::string::npos) << text;
  EXPECT_NE(text.find("trunc nuw i64"), std::string::npos) << text;
  EXPECT_NE(text.find("or disjoint i32"), std::string::npos) << text;
  EXPECT_NE(text.find("fadd fast float"), std::string::npos) << text;
  EXPECT_NE(text.find("fcmp olt float"), std::string::npos) << text;
}

// Function-local numbering: switch cases become function constants in case
// order, and purging restores the module's numbering.
TEST(AIRFunctionEnumerator, IncorporateAndPurge) {
  LLVMContext context;
  std::unique_ptr<Module> module = parse(std::string("target triple = \"") + AIRTriple +
                                             "\"\n"
                                             "@g = global i32 5\n"
                                             "define internal i32 @f(i32 %x) {\n"
                                             "entry:\n"
                                             "  switch i32 %x, label %d [ i32 30, label %a\n"
                                             "                            i32 10, label %b ]\n"
                                             "a:\n  ret i32 1\n"
                                             "b:\n  ret i32 2\n"
                                             "d:\n  %v = add i32 %x, 77\n  ret i32 %v\n}\n",
                                         context);
  ASSERT_TRUE(module);
  Q::PLIX::PointerElementTypeMap map = Q::PLIX::inferPointerElementTypes(*module);
  Q::PLIX::AIRValueEnumerator enumerator(*module, map);
  size_t moduleValues = enumerator.getValues().size();
  const Function &function = *module->getFunction("f");
  enumerator.incorporateFunction(function);
  EXPECT_EQ(enumerator.getBasicBlocks().size(), 4u);
  EXPECT_EQ(enumerator.getValueID(&*function.arg_begin()), moduleValues);
  std::vector<int64_t> constants;
  for (unsigned index = enumerator.getFirstFunctionConstant(); index < enumerator.getFirstInstruction(); ++index)
    constants.push_back(cast<ConstantInt>(enumerator.getValues()[index])->getSExtValue());
  // Equal use counts keep first-use order: the cases, then the returns.
  EXPECT_EQ(constants, (std::vector<int64_t>{30, 10, 1, 2, 77}));
  const Instruction &add = *std::prev(function.back().end(), 2);
  EXPECT_EQ(enumerator.getValueID(&add), enumerator.getFirstInstruction());
  EXPECT_EQ(enumerator.getValueID(&function.back()), 3u);
  enumerator.purgeFunction();
  EXPECT_EQ(enumerator.getValues().size(), moduleValues);
  EXPECT_EQ(enumerator.getFailure(), "");
  (void)enumerator.getValueID(&add);
  EXPECT_NE(enumerator.getFailure(), "");
}

// clang's optimised C keeps its type-based alias and range attachments
// through the round trip.
TEST(AIRFunctionMetadata, ClangAttachmentsSurvive) {
  TemporaryFile source("c"), output("ll");
  std::string sourcePath = source.str(), outputPath = output.str();
  {
    std::error_code code;
    raw_fd_ostream out(sourcePath, code);
    ASSERT_FALSE(code);
    out << "struct S { int a; float b; };\n"
           "int read(struct S *s, float *f, _Bool *flag) { *f = s->b; return s->a + *flag; }\n";
  }
  auto [status, errors] = run(XELRT_LLVM_TOOLS "/clang", {"clang-22", "-O2", "-S", "-emit-llvm", "-target",
                                                          "x86_64-apple-macosx14.0.0", sourcePath, "-o", outputPath});
  ASSERT_EQ(status, 0) << errors;
  LLVMContext context;
  SMDiagnostic diagnostic;
  std::unique_ptr<Module> module = parseIRFile(outputPath, diagnostic, context);
  ASSERT_TRUE(module);
  module->setTargetTriple(Triple(AIRTriple));
  for (Function &function : *module)
    if (!function.isDeclaration())
      function.setLinkage(GlobalValue::InternalLinkage);
  Expected<std::string> air = tryWriteAIR(*module);
  ASSERT_TRUE(bool(air)) << toString(air.takeError());
  // (The comparison with LLVM's writer would also need the attribute kinds
  // without an AIR code removed: the attachments are what is checked here.)
  std::string text = readAndPrint(*air);
  EXPECT_NE(text.find("!tbaa"), std::string::npos) << text;
  EXPECT_NE(text.find("!range"), std::string::npos) << text;
}

} // namespace
