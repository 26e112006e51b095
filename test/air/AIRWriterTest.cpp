// The AIR bitcode writer against LLVM 22's own reader and writer: the round
// trip on real modules, determinism, refusals and write errors.

#include "AIRTestSupport.h"
#include "PLIX/air/AIRBitcodeWriter.h"
#include "PLIX/air/AIRValueEnumerator.h"
#include "PLIX/backends/PointerElementTypes.h"

#include "llvm/AsmParser/Parser.h"
#include "llvm/Bitcode/BitcodeReader.h"
#include "llvm/Bitcode/BitcodeWriter.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/LLVMContext.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/Verifier.h"
#include "llvm/IRReader/IRReader.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/Program.h"
#include "llvm/Support/SourceMgr.h"
#include "llvm/Support/raw_ostream.h"

#include <gtest/gtest.h>

#include <string>

using namespace llvm;
using Q::PLIX::WriteAIRBitcodeToFile;
using namespace airtest;

namespace {

std::unique_ptr<Module> parseFile(const std::string &path, LLVMContext &context) {
  SMDiagnostic diagnostic;
  std::unique_ptr<Module> module = parseIRFile(path, diagnostic, context);
  EXPECT_TRUE(module) << path << ": " << diagnostic.getMessage().str();
  return module;
}

/// What AIR does not carry, taken out before both writers see the module:
/// metadata (written by a later stage), function bodies, and the attribute
/// kinds without an AIR code.
void prepareForComparison(Module &module) {
  module.setTargetTriple(Triple("x86_64-apple-macosx14.0.0"));
  while (!module.named_metadata_empty())
    module.eraseNamedMetadata(&*module.named_metadata_begin());
  for (Function &function : module) {
    if (!function.isDeclaration())
      function.deleteBody();
    for (Attribute::AttrKind kind :
         {Attribute::Memory, Attribute::Captures, Attribute::NoCreateUndefOrPoison, Attribute::SanitizeAllocToken}) {
      function.removeFnAttr(kind);
      function.removeRetAttr(kind);
      for (unsigned argument = 0; argument < function.arg_size(); ++argument)
        function.removeParamAttr(argument, kind);
    }
  }
  for (GlobalVariable &global : module.globals())
    global.clearMetadata();
}

void expectRoundTrip(Module &module) {
  prepareForComparison(module);
  airtest::expectRoundTrip(module);
}

TEST(AIRWriterRoundTrip, ClangTablesAliasesAndComdats) {
  LLVMContext context;
  auto module = parseFile(XELRT_AIR_CORPUS "/tables.ll", context);
  ASSERT_TRUE(module);
  ASSERT_FALSE(module->aliases().empty());
  ASSERT_FALSE(module->getComdatSymbolTable().empty());
  expectRoundTrip(*module);
}

TEST(AIRWriterRoundTrip, MetalShapedModule) {
  LLVMContext context;
  auto module = parseFile(XELRT_AIR_CORPUS "/metal-shaped.ll", context);
  ASSERT_TRUE(module);
  expectRoundTrip(*module);
}

// llvm-stress modules with their bodies deleted: many types, declarations
// and constants the bodies referred to are gone, the rest must survive.
TEST(AIRWriterRoundTrip, StressModulesWithoutBodies) {
  for (int seed : {1, 2, 3, 17, 99}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    SmallString<128> path;
    ASSERT_FALSE(sys::fs::createTemporaryFile("air-stress", "ll", path));
    std::string seedArgument = "-seed=" + std::to_string(seed);
    StringRef arguments[] = {"llvm-stress-22", seedArgument, "-size=200", "-o", path};
    std::string message;
    int status = sys::ExecuteAndWait(XELRT_LLVM_TOOLS "/llvm-stress", arguments, std::nullopt, {}, 0, 0, &message);
    ASSERT_EQ(status, 0) << message;
    LLVMContext context;
    auto module = parseFile(std::string(path), context);
    sys::fs::remove(path);
    ASSERT_TRUE(module);
    // Keep the bodies' constants alive as global initializers.
    unsigned index = 0;
    for (Function &function : *module)
      for (Instruction &instruction : instructions(function))
        for (Value *operand : instruction.operands())
          if (auto *constant = dyn_cast<Constant>(operand);
              constant && !isa<GlobalValue>(constant) && constant->getType()->isFirstClassType() &&
              !constant->getType()->isLabelTy() && !constant->getType()->isTokenTy())
            new GlobalVariable(*module, constant->getType(), true, GlobalValue::InternalLinkage, constant,
                               "kept" + std::to_string(index++));
    expectRoundTrip(*module);
  }
}

// Bytes do not depend on pointer values or hash-map order: a copy of the
// module in a new context gives the same file.
TEST(AIRWriterDeterminism, CopyInNewContext) {
  LLVMContext first;
  auto module = parseFile(XELRT_AIR_CORPUS "/tables.ll", first);
  ASSERT_TRUE(module);
  prepareForComparison(*module);
  std::string text;
  raw_string_ostream out(text);
  module->print(out, nullptr);
  LLVMContext second;
  auto copy = parse(text, second);
  ASSERT_TRUE(copy);
  EXPECT_EQ(writeAIR(*module), writeAIR(*copy));
}

// Typed pointers reached only through the element-type map are numbered in
// module order: equal in two contexts, whatever the map's hash order.
TEST(AIRWriterDeterminism, TypesOnlyInTheElementTypeMap) {
  std::string text = "target triple = \"air64-apple-macosx15.0.0\"\n%S = type { i32, float }\n";
  const char *elements[] = {"i8", "i16", "i32", "i64", "half", "float", "double", "%S", "<4 x float>", "[3 x i32]"};
  int index = 0;
  for (const char *element : elements)
    text += "define void @k" + std::to_string(index++) + "(ptr %p) \"metal.kernel\" {\n  %v = load " +
            std::string(element) + ", ptr %p\n  ret void\n}\n";
  auto typeNames = [&](LLVMContext &context) {
    auto module = parse(text, context);
    Q::PLIX::PointerElementTypeMap map = Q::PLIX::inferPointerElementTypes(*module);
    Q::PLIX::AIRValueEnumerator enumerator(*module, map);
    std::vector<std::string> names;
    for (Type *type : enumerator.getTypes()) {
      std::string name;
      raw_string_ostream out(name);
      type->print(out);
      names.push_back(name);
    }
    EXPECT_EQ(enumerator.getFailure(), "");
    return names;
  };
  LLVMContext first, second;
  std::vector<std::string> names = typeNames(first);
  EXPECT_EQ(names, typeNames(second));
  EXPECT_EQ(names.front(), "{}");
  unsigned typed = 0;
  for (const std::string &name : names)
    typed += StringRef(name).starts_with("typedptr(");
  EXPECT_GE(typed, 8u);
}

TEST(AIRWriterRefusals, EachGivesItsErrorAndAnEmptyStream) {
  const Refusal refusals[] = {
      {"linux triple", "target triple = \"x86_64-unknown-linux-gnu\"\n@g = global i32 1\n",
       "AIR bitcode needs a Darwin or Mach-O target triple, not \"x86_64-unknown-linux-gnu\""},
      {"empty triple", "@g = global i32 1\n", "AIR bitcode needs a Darwin or Mach-O target triple, not \"\""},
      {"function body with freeze",
       "target triple = \"air64-apple-macosx15.0.0\"\ndefine void @f(i32 %x) {\n  %y = freeze i32 %x\n  ret void\n}\n",
       "no record for the 'freeze' instruction (in @f)"},
      {"named metadata", "target triple = \"air64-apple-macosx15.0.0\"\n!named = !{!0}\n!0 = !{i32 1}\n",
       "metadata is not written yet"},
      {"deactivation symbol",
       "target triple = \"arm64-apple-macosx15.0.0\"\n@g = global i32 1\n@d = global i8 0\n"
       "@p = global ptr ptrauth (ptr @g, i32 0, i64 0, ptr null, ptr @d)\n",
       "deactivation symbol"},
  };
  for (const Refusal &refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    expectRefused(refusal.module, refusal.message);
  }
}

// Scalable splats are constant integers only when LLVM is asked for that form.
TEST(AIRWriterRefusals, ScalableIntegerSplat) {
  auto &options = cl::getRegisteredOptions();
  auto found = options.find("use-constant-int-for-scalable-splat");
  ASSERT_NE(found, options.end());
  auto *option = static_cast<cl::opt<bool> *>(found->second);
  option->setValue(true);
  LLVMContext context;
  auto module =
      parse("target triple = \"air64-apple-macosx15.0.0\"\n@g = global <vscale x 4 x i32> splat (i32 3)\n", context);
  option->setValue(false);
  ASSERT_TRUE(module);
  ASSERT_TRUE(isa<ConstantInt>(module->getNamedGlobal("g")->getInitializer()));
  std::string bytes;
  raw_string_ostream out(bytes);
  Error error = WriteAIRBitcodeToFile(*module, out);
  EXPECT_EQ(toString(std::move(error)), "AIR bitcode cannot carry a splat of a scalable vector");
  EXPECT_TRUE(bytes.empty());
}

TEST(AIRWriterRefusals, SummaryIndexAndUseListOrder) {
  LLVMContext context;
  auto module = parse("target triple = \"air64-apple-macosx15.0.0\"\n@g = global i32 1\n", context);
  ASSERT_TRUE(module);
  std::string bytes;
  raw_string_ostream out(bytes);
  Error useLists = WriteAIRBitcodeToFile(*module, out, /*preserveUseListOrder=*/true);
  EXPECT_EQ(toString(std::move(useLists)), "AIR bitcode carries no use-list order");
  ModuleSummaryIndex index(false);
  Error summary = WriteAIRBitcodeToFile(*module, out, false, &index);
  EXPECT_EQ(toString(std::move(summary)), "AIR bitcode carries no summary index");
  EXPECT_TRUE(bytes.empty());
}

// A full device: the error comes back as a value and the stream is left
// without a pending error, so the process lives past its destruction.
TEST(AIRWriterErrors, FullDeviceIsReportedAndCleared) {
  LLVMContext context;
  auto module =
      parse("target triple = \"air64-apple-macosx15.0.0\"\n@g = global [4096 x i32] zeroinitializer\n", context);
  ASSERT_TRUE(module);
  std::error_code code;
  {
    raw_fd_ostream out("/dev/full", code);
    ASSERT_FALSE(code);
    Error error = WriteAIRBitcodeToFile(*module, out);
    ASSERT_TRUE(bool(error));
    EXPECT_NE(toString(std::move(error)).find("cannot write AIR bitcode"), std::string::npos);
    EXPECT_FALSE(out.has_error());
  }
  // And the same writer still works on a good stream afterwards.
  EXPECT_FALSE(writeAIR(*module).empty());
}

TEST(AIRWriterLayout, WrapperHeaderAndPadding) {
  LLVMContext context;
  auto module = parse("target triple = \"x86_64-apple-macosx14.0.0\"\n@g = global i32 1\n", context);
  ASSERT_TRUE(module);
  std::string bytes = writeAIR(*module);
  ASSERT_GE(bytes.size(), 24u);
  auto word = [&](unsigned offset) { return support::endian::read32le(bytes.data() + offset); };
  EXPECT_EQ(word(0), 0x0B17C0DEu);
  EXPECT_EQ(word(4), 0u);
  EXPECT_EQ(word(8), 20u);
  EXPECT_EQ(word(16), 0x01000007u);
  EXPECT_EQ(bytes.size() % 16, 0u);
  EXPECT_LE(word(12) + 20, bytes.size());
  EXPECT_GT(word(12) + 20 + 16, bytes.size());
  EXPECT_EQ(bytes.substr(20, 4), std::string("BC\xC0\xDE", 4));
}

} // namespace
