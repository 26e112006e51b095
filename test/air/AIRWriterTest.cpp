// The AIR bitcode writer against LLVM 22's own reader and writer: the round
// trip on real modules, determinism, refusals and write errors.

#include "AIRTestSupport.h"
#include "PLIX/air/AIRBitcodeWriter.h"
#include "PLIX/air/AIRValueEnumerator.h"
#include "PLIX/backends/PointerElementTypes.h"

#include "llvm/AsmParser/Parser.h"
#include "llvm/BinaryFormat/Dwarf.h"
#include "llvm/Bitcode/BitcodeReader.h"
#include "llvm/Bitcode/BitcodeWriter.h"
#include "llvm/Bitcode/LLVMBitCodes.h"
#include "llvm/Bitstream/BitstreamReader.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/DebugInfoMetadata.h"
#include "llvm/IR/DebugProgramInstruction.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Instructions.h"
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

#include <algorithm>
#include <string>
#include <vector>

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

/// Metadata that function bodies reach (subprograms, locations, variables,
/// labels), kept alive in a named node when the bodies go.
void keepBodyMetadata(Module &module) {
  SetVector<MDNode *> kept;
  SmallVector<std::pair<unsigned, MDNode *>, 4> attachments;
  for (Function &function : module) {
    function.getAllMetadata(attachments);
    for (const auto &attachment : attachments)
      kept.insert(attachment.second);
    for (Instruction &instruction : instructions(function)) {
      if (DILocation *location = instruction.getDebugLoc())
        kept.insert(location);
      instruction.getAllMetadataOtherThanDebugLoc(attachments);
      for (const auto &attachment : attachments)
        kept.insert(attachment.second);
      for (DbgVariableRecord &record : filterDbgVars(instruction.getDbgRecordRange())) {
        kept.insert(record.getVariable());
        kept.insert(record.getExpression());
      }
      for (DbgRecord &record : instruction.getDbgRecordRange())
        if (auto *label = dyn_cast<DbgLabelRecord>(&record))
          kept.insert(label->getLabel());
    }
  }
  if (kept.empty())
    return;
  NamedMDNode *named = module.getOrInsertNamedMetadata("air.test.kept");
  for (MDNode *node : kept)
    named->addOperand(node);
}

/// Attribute kinds without an AIR code, taken off functions and calls.
void dropAttributesWithoutCode(Module &module) {
  auto drop = [](auto &holder, unsigned arguments) {
    for (Attribute::AttrKind kind :
         {Attribute::Memory, Attribute::Captures, Attribute::NoCreateUndefOrPoison, Attribute::SanitizeAllocToken}) {
      holder.removeFnAttr(kind);
      holder.removeRetAttr(kind);
      for (unsigned argument = 0; argument < arguments; ++argument)
        holder.removeParamAttr(argument, kind);
    }
  };
  for (Function &function : module) {
    drop(function, function.arg_size());
    for (Instruction &instruction : instructions(function))
      if (auto *call = dyn_cast<CallBase>(&instruction))
        drop(*call, call->arg_size());
  }
}

/// What AIR does not carry yet, taken out before both writers see the
/// module: function bodies (their metadata is kept), and the attribute kinds
/// without an AIR code.
void prepareForComparison(Module &module, const char *triple = "x86_64-apple-macosx14.0.0") {
  module.setTargetTriple(Triple(triple));
  keepBodyMetadata(module);
  for (Function &function : module)
    if (!function.isDeclaration())
      function.deleteBody();
  dropAttributesWithoutCode(module);
}

void expectRoundTrip(Module &module, const char *triple = "x86_64-apple-macosx14.0.0") {
  prepareForComparison(module, triple);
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
  for (const char *corpus : {"/tables.ll", "/metadata-kinds.ll"}) {
    SCOPED_TRACE(corpus);
    LLVMContext first;
    auto module = parseFile(XELRT_AIR_CORPUS + std::string(corpus), first);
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
      {"ifunc attachment",
       "target triple = \"air64-apple-macosx15.0.0\"\ndeclare ptr @resolve()\n"
       "@i = ifunc void (), ptr @resolve, !annotation !0\n!0 = !{!\"a\"}\n",
       "metadata attached to an ifunc (@i)"},
      {"language without an unversioned code",
       "target triple = \"air64-apple-macosx15.0.0\"\n!llvm.dbg.cu = !{!0}\n"
       "!0 = distinct !DICompileUnit(sourceLanguageName: DW_LNAME_Ada, sourceLanguageVersion: 2022, file: !1, "
       "emissionKind: FullDebug)\n!1 = !DIFile(filename: \"a.adb\", directory: \"/\")\n"
       "!llvm.module.flags = !{!2}\n!2 = !{i32 2, !\"Debug Info Version\", i32 3}\n",
       "cannot carry the source language of a compile unit (language name 1, version 2022)"},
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

// --- Metadata and debug information ---

/// One record of a bitstream, with the block it stands in.
struct BitRecord {
  unsigned block;
  unsigned code;
  std::vector<uint64_t> fields;
};

/// Every record of an AIR file, in order, read with LLVM's bitstream reader.
std::vector<BitRecord> readRecords(StringRef bytes) {
  std::vector<BitRecord> records;
  if (bytes.size() < 24) {
    ADD_FAILURE() << "no bitcode";
    return records;
  }
  unsigned size = support::endian::read32le(bytes.data() + 12);
  BitstreamCursor cursor(ArrayRef<uint8_t>(bytes.bytes_begin() + 20, size));
  BitstreamBlockInfo blockInfo;
  cursor.setBlockInfo(&blockInfo);
  if (Expected<SimpleBitstreamCursor::word_t> magic = cursor.Read(32); !magic || *magic != 0xdec04342) {
    ADD_FAILURE() << "no bitcode magic";
    return records;
  }
  std::vector<unsigned> blocks{~0u};
  while (!cursor.AtEndOfStream()) {
    Expected<BitstreamEntry> entry = cursor.advance(BitstreamCursor::AF_DontPopBlockAtEnd);
    if (!entry) {
      ADD_FAILURE() << toString(entry.takeError());
      return records;
    }
    switch (entry->Kind) {
    case BitstreamEntry::SubBlock:
      if (entry->ID == bitc::BLOCKINFO_BLOCK_ID) {
        Expected<std::optional<BitstreamBlockInfo>> info = cursor.ReadBlockInfoBlock();
        if (!info || !*info) {
          ADD_FAILURE() << "bad block-info block";
          return records;
        }
        blockInfo = std::move(**info);
      } else if (Error error = cursor.EnterSubBlock(entry->ID)) {
        ADD_FAILURE() << toString(std::move(error));
        return records;
      } else {
        blocks.push_back(entry->ID);
      }
      break;
    case BitstreamEntry::EndBlock:
      if (cursor.ReadBlockEnd()) {
        ADD_FAILURE() << "bad block end";
        return records;
      }
      blocks.pop_back();
      break;
    case BitstreamEntry::Record: {
      SmallVector<uint64_t, 64> fields;
      Expected<unsigned> code = cursor.readRecord(entry->ID, fields);
      if (!code) {
        ADD_FAILURE() << toString(code.takeError());
        return records;
      }
      records.push_back({blocks.back(), *code, std::vector<uint64_t>(fields.begin(), fields.end())});
      break;
    }
    case BitstreamEntry::Error:
      ADD_FAILURE() << "bitstream error";
      return records;
    }
  }
  return records;
}

std::vector<BitRecord> recordsOf(const std::vector<BitRecord> &records, unsigned block, unsigned code) {
  std::vector<BitRecord> found;
  for (const BitRecord &record : records)
    if (record.block == block && record.code == code)
      found.push_back(record);
  return found;
}

/// The type table's records, one per type number.
std::vector<BitRecord> typeRecords(const std::vector<BitRecord> &records) {
  std::vector<BitRecord> types;
  for (const BitRecord &record : records)
    if (record.block == bitc::TYPE_BLOCK_ID_NEW && record.code != bitc::TYPE_CODE_NUMENTRY &&
        record.code != bitc::TYPE_CODE_STRUCT_NAME)
      types.push_back(record);
  return types;
}

/// A corpus source compiled by clang with debug information (macros
/// included) for an Apple target.
std::unique_ptr<Module> compileCorpus(const char *source, const char *level, LLVMContext &context) {
  SmallString<128> path;
  if (sys::fs::createTemporaryFile("air-debug", "ll", path)) {
    ADD_FAILURE() << "no temporary file";
    return nullptr;
  }
  std::string input = XELRT_AIR_CORPUS + std::string(source);
  StringRef arguments[] = {"clang-22",
                           "-g",
                           "-fdebug-macro",
                           "-fno-exceptions",
                           level,
                           "-target",
                           "arm64-apple-macosx14.0.0",
                           "-S",
                           "-emit-llvm",
                           input,
                           "-o",
                           path};
  std::string message;
  int status = sys::ExecuteAndWait(XELRT_LLVM_TOOLS "/clang", arguments, std::nullopt, {}, 0, 0, &message);
  std::unique_ptr<Module> module = status == 0 ? parseFile(std::string(path), context) : nullptr;
  sys::fs::remove(path);
  EXPECT_EQ(status, 0) << message;
  if (module)
    EXPECT_TRUE(module->getNamedMetadata("llvm.dbg.cu"));
  return module;
}

/// Runs `check` on each debug-information corpus source at -O0 and -O2.
template <typename Check> void forEachDebugCorpusModule(Check check) {
  for (const char *source : {"/debug.c", "/debug-classes.cpp"})
    for (const char *level : {"-O0", "-O2"}) {
      SCOPED_TRACE(std::string(source) + " " + level);
      LLVMContext context;
      auto module = compileCorpus(source, level, context);
      ASSERT_TRUE(module);
      check(*module);
    }
}

/// C with structs, enums, unions and arrays, and C++ with namespaces,
/// classes, templates and macros, compiled with debug information by clang
/// at -O0 and -O2; the bodies go, their metadata stays.
TEST(AIRWriterRoundTrip, ClangDebugInformation) {
  forEachDebugCorpusModule([](Module &module) { expectRoundTrip(module, "air64-apple-macosx15.0.0"); });
}

/// What the records of function bodies do not carry, taken out of the
/// input: debug records, the atom groups of instruction locations (a debug
/// location has five fields), and the flags AIR drops (nuw on getelementptr,
/// nneg on uitofp). Definitions become internal, so that they are not taken
/// for kernels with device pointers.
void stripWhatBodiesDrop(Module &module) {
  LLVMContext &context = module.getContext();
  for (Function &function : module) {
    if (!function.isDeclaration())
      function.setLinkage(GlobalValue::InternalLinkage);
    for (Instruction &instruction : instructions(function)) {
      instruction.dropDbgRecords();
      if (DILocation *location = instruction.getDebugLoc(); location && location->getAtomGroup())
        instruction.setDebugLoc(DILocation::get(context, location->getLine(), location->getColumn(),
                                                location->getScope(), location->getInlinedAt(),
                                                location->isImplicitCode()));
      if (auto *cast = dyn_cast<UIToFPInst>(&instruction))
        cast->setNonNeg(false);
      if (auto *gep = dyn_cast<GetElementPtrInst>(&instruction))
        gep->setNoWrapFlags(gep->getNoWrapFlags().withoutNoUnsignedWrap());
    }
  }
}

/// The same with the bodies: function metadata blocks, debug locations and
/// attachments.
TEST(AIRWriterRoundTrip, ClangDebugInformationWithBodies) {
  forEachDebugCorpusModule([](Module &module) {
    module.setTargetTriple(Triple("air64-apple-macosx15.0.0"));
    stripWhatBodiesDrop(module);
    dropAttributesWithoutCode(module);
    airtest::expectRoundTrip(module);
  });
}

TEST(AIRWriterRoundTrip, EveryMetadataNodeKind) {
  LLVMContext context;
  auto module = parseFile(XELRT_AIR_CORPUS "/metadata-kinds.ll", context);
  ASSERT_TRUE(module);
  expectRoundTrip(*module, "air64-apple-macosx15.0.0");
}

// AIR readers get no metadata index, however many records there are.
TEST(AIRWriterMetadata, NoIndexForThousandNodes) {
  std::string text = "target triple = \"air64-apple-macosx15.0.0\"\n!many = !{";
  for (int index = 0; index < 1000; ++index)
    text += (index ? ", !" : "!") + std::to_string(index);
  text += "}\n";
  for (int index = 0; index < 1000; ++index)
    text +=
        "!" + std::to_string(index) + " = !{i32 " + std::to_string(index) + ", !\"n" + std::to_string(index) + "\"}\n";
  LLVMContext context;
  auto module = parse(text, context);
  ASSERT_TRUE(module);
  std::vector<BitRecord> records = readRecords(writeAIR(*module));
  EXPECT_EQ(recordsOf(records, bitc::METADATA_BLOCK_ID, bitc::METADATA_NODE).size(), 1000u);
  EXPECT_TRUE(recordsOf(records, bitc::METADATA_BLOCK_ID, bitc::METADATA_INDEX_OFFSET).empty());
  EXPECT_TRUE(recordsOf(records, bitc::METADATA_BLOCK_ID, bitc::METADATA_INDEX).empty());
}

// A versioned language name has no room in the compile unit's record: it is
// written as the unversioned code of the same language and version.
TEST(AIRWriterMetadata, VersionedLanguageBecomesItsUnversionedCode) {
  LLVMContext context;
  auto module = parse("target triple = \"air64-apple-macosx15.0.0\"\n!llvm.dbg.cu = !{!0}\n"
                      "!0 = distinct !DICompileUnit(sourceLanguageName: DW_LNAME_C_plus_plus, "
                      "sourceLanguageVersion: 201402, file: !1, emissionKind: FullDebug)\n"
                      "!1 = !DIFile(filename: \"a.cpp\", directory: \"/\")\n"
                      "!llvm.module.flags = !{!2}\n!2 = !{i32 2, !\"Debug Info Version\", i32 3}\n",
                      context);
  ASSERT_TRUE(module);
  std::string air = writeAIR(*module);
  std::vector<BitRecord> units = recordsOf(readRecords(air), bitc::METADATA_BLOCK_ID, bitc::METADATA_COMPILE_UNIT);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].fields.size(), 22u);
  EXPECT_EQ(units[0].fields[1], uint64_t(dwarf::DW_LANG_C_plus_plus_14));
  EXPECT_NE(readAndPrint(air).find("language: DW_LANG_C_plus_plus_14"), std::string::npos);
}

// Composite sizes and offsets are plain integers in AIR: a constant is kept,
// anything else is written as 0 (the one loss of this layout).
TEST(AIRWriterMetadata, CompositeSizesArePlainIntegers) {
  LLVMContext context;
  auto module = parse("target triple = \"air64-apple-macosx15.0.0\"\n!types = !{!0, !1}\n"
                      "!0 = !DICompositeType(tag: DW_TAG_structure_type, name: \"S\", size: 96, align: 32)\n"
                      "!1 = !DICompositeType(tag: DW_TAG_array_type, name: \"A\", baseType: !2, "
                      "size: !DIExpression(DW_OP_constu, 64), offset: 8)\n"
                      "!2 = !DIBasicType(name: \"int\", size: 32, encoding: DW_ATE_signed)\n",
                      context);
  ASSERT_TRUE(module);
  std::string air = writeAIR(*module);
  std::vector<BitRecord> types = recordsOf(readRecords(air), bitc::METADATA_BLOCK_ID, bitc::METADATA_COMPOSITE_TYPE);
  ASSERT_EQ(types.size(), 2u);
  for (const BitRecord &type : types) {
    EXPECT_EQ(type.fields.size(), 22u);
    EXPECT_EQ(type.fields[0] & 4, 0u); // sizes are not metadata numbers
  }
  EXPECT_EQ(types[0].fields[7], 96u);
  EXPECT_EQ(types[1].fields[7], 0u);
  EXPECT_EQ(types[1].fields[9], 8u);
  std::string text = readAndPrint(air);
  EXPECT_NE(text.find("name: \"S\", size: 96, align: 32"), std::string::npos) << text;
  EXPECT_EQ(text.find("DW_OP_constu"), std::string::npos) << text;
}

// Values used as metadata carry their typed-pointer type: a function its
// signature, a global variable its value type in its own address space.
TEST(AIRWriterMetadata, ValuesCarryTypedPointers) {
  LLVMContext context;
  auto module = parse("target triple = \"air64-apple-macosx15.0.0\"\n"
                      "@shared = internal addrspace(3) global [16 x i32] undef\n"
                      "declare void @kernel(ptr addrspace(1), i32) \"metal.kernel\"=\"true\"\n"
                      "!air.kernel = !{!0}\n!0 = !{ptr @kernel, ptr addrspace(3) @shared, i32 7}\n",
                      context);
  ASSERT_TRUE(module);
  std::vector<BitRecord> records = readRecords(writeAIR(*module));
  std::vector<BitRecord> types = typeRecords(records);
  std::vector<BitRecord> values = recordsOf(records, bitc::METADATA_BLOCK_ID, bitc::METADATA_VALUE);
  ASSERT_EQ(values.size(), 3u);
  std::vector<unsigned> pointees;
  for (const BitRecord &value : values) {
    ASSERT_LT(value.fields[0], types.size());
    const BitRecord &type = types[value.fields[0]];
    if (type.code != bitc::TYPE_CODE_POINTER)
      continue;
    ASSERT_LT(type.fields[0], types.size());
    pointees.push_back(types[type.fields[0]].code);
    if (types[type.fields[0]].code == bitc::TYPE_CODE_ARRAY)
      EXPECT_EQ(type.fields[1], 3u);
  }
  std::sort(pointees.begin(), pointees.end());
  EXPECT_EQ(pointees, (std::vector<unsigned>{bitc::TYPE_CODE_ARRAY, bitc::TYPE_CODE_FUNCTION}));
}

// Metadata that only one function definition reaches is numbered apart and
// joins the list while that function is incorporated; its local values and
// argument lists come last, lists after the values they name.
TEST(AIRWriterMetadata, FunctionMetadataIsNumberedWithItsFunction) {
  LLVMContext context;
  auto module = parse(R"(target triple = "air64-apple-macosx15.0.0"
define void @f(i32 %x) !dbg !3 {
  ret void, !dbg !7
}
!llvm.dbg.cu = !{!0}
!llvm.module.flags = !{!2}
!0 = distinct !DICompileUnit(language: DW_LANG_C11, file: !1, emissionKind: FullDebug)
!1 = !DIFile(filename: "a.c", directory: "/")
!2 = !{i32 2, !"Debug Info Version", i32 3}
!3 = distinct !DISubprogram(name: "f", scope: !1, file: !1, line: 1, type: !4, spFlags: DISPFlagDefinition, unit: !0)
!4 = !DISubroutineType(types: !8)
!7 = !DILocation(line: 2, scope: !3)
!8 = !{null}
)",
                      context);
  ASSERT_TRUE(module);
  // Calls with metadata arguments (which only intrinsics may have in a
  // verified module) are made by hand.
  Function &function = *module->getFunction("f");
  auto *subprogram = function.getSubprogram();
  Type *metadataType = Type::getMetadataTy(context);
  FunctionCallee use =
      module->getOrInsertFunction("use", FunctionType::get(Type::getVoidTy(context), {metadataType}, false));
  Instruction *ret = function.getEntryBlock().getTerminator();
  auto *local = LocalAsMetadata::get(function.getArg(0));
  auto *list =
      DIArgList::get(context, {local, ConstantAsMetadata::get(ConstantInt::get(Type::getInt32Ty(context), 1))});
  MDNode *onlyHere = MDNode::get(context, MDString::get(context, "only in f"));
  CallInst::Create(use, {MetadataAsValue::get(context, local)}, "", ret->getIterator());
  CallInst::Create(use, {MetadataAsValue::get(context, list)}, "", ret->getIterator());
  CallInst::Create(use, {MetadataAsValue::get(context, onlyHere)}, "", ret->getIterator())
      ->setMetadata("annotation", MDNode::get(context, MDString::get(context, "annotation")));

  Q::PLIX::PointerElementTypeMap map = Q::PLIX::inferPointerElementTypes(*module);
  Q::PLIX::AIRValueEnumerator enumerator(*module, map);
  auto contains = [](ArrayRef<const Metadata *> list, const Metadata *metadata) {
    return llvm::is_contained(list, metadata);
  };
  std::vector<const Metadata *> moduleLevel(enumerator.getNonMDStrings().begin(), enumerator.getNonMDStrings().end());
  EXPECT_TRUE(contains(moduleLevel, subprogram->getUnit()));
  EXPECT_FALSE(contains(moduleLevel, subprogram));
  EXPECT_FALSE(contains(moduleLevel, subprogram->getType()));
  EXPECT_TRUE(contains(enumerator.getAllFunctionMDs(), subprogram));
  EXPECT_FALSE(contains(enumerator.getMDStrings(), MDString::get(context, "only in f")));
  unsigned moduleCount = enumerator.getMDStrings().size() + moduleLevel.size();

  enumerator.incorporateFunctionMetadata(function);
  EXPECT_TRUE(enumerator.hasMDs());
  EXPECT_TRUE(contains(enumerator.getMDStrings(), MDString::get(context, "only in f")));
  EXPECT_TRUE(contains(enumerator.getNonMDStrings(), subprogram));
  EXPECT_TRUE(contains(enumerator.getNonMDStrings(), subprogram->getType()));
  unsigned subprogramID = enumerator.getMetadataID(subprogram);
  EXPECT_GE(subprogramID, moduleCount);
  enumerator.enumerateFunctionLocalMetadata(function);
  EXPECT_EQ(enumerator.getNonMDStrings().back(), list);
  EXPECT_LT(enumerator.getMetadataID(local), enumerator.getMetadataID(list));
  EXPECT_EQ(enumerator.getFailure(), "");

  enumerator.purgeFunctionMetadata();
  EXPECT_FALSE(enumerator.hasMDs());
  EXPECT_EQ(enumerator.getMDStrings().size() + enumerator.getNonMDStrings().size(), 0u);
  // The next function starts again from the module's numbers.
  enumerator.incorporateFunctionMetadata(function);
  EXPECT_EQ(enumerator.getMetadataID(subprogram), subprogramID);
  EXPECT_TRUE(contains(enumerator.getNonMDStrings(), subprogram));
  enumerator.purgeFunctionMetadata();
}

// A function-local value used as metadata is written with its typed
// pointer, as everywhere else it is written, not with its opaque type.
TEST(AIRWriterMetadata, LocalValuesCarryTypedPointers) {
  LLVMContext context;
  auto module = parse("target triple = \"air64-apple-macosx15.0.0\"\n"
                      "define internal float @f(ptr %p) {\n  %v = load float, ptr %p\n  ret float %v\n}\n",
                      context);
  ASSERT_TRUE(module);
  // A call with a metadata argument, which only intrinsics may have in a
  // verified module: made by hand, read back with the bitstream reader only.
  Function &function = *module->getFunction("f");
  FunctionCallee use = module->getOrInsertFunction(
      "use", FunctionType::get(Type::getVoidTy(context), {Type::getMetadataTy(context)}, false));
  CallInst::Create(use, {MetadataAsValue::get(context, LocalAsMetadata::get(function.getArg(0)))}, "",
                   function.getEntryBlock().getTerminator()->getIterator());
  std::vector<BitRecord> records = readRecords(writeAIR(*module));
  std::vector<BitRecord> types = typeRecords(records);
  std::vector<BitRecord> values = recordsOf(records, bitc::METADATA_BLOCK_ID, bitc::METADATA_VALUE);
  ASSERT_EQ(values.size(), 1u);
  ASSERT_LT(values[0].fields[0], types.size());
  const BitRecord &pointer = types[values[0].fields[0]];
  ASSERT_EQ(pointer.code, unsigned(bitc::TYPE_CODE_POINTER));
  ASSERT_LT(pointer.fields[0], types.size());
  EXPECT_EQ(types[pointer.fields[0]].code, unsigned(bitc::TYPE_CODE_FLOAT));
}

// Debug records have no record in AIR: a function carrying them is written
// as it is without them, with its debug locations.
TEST(AIRWriterMetadata, DebugRecordsAreNotWritten) {
  const char *text = R"(target triple = "air64-apple-macosx15.0.0"
define internal i32 @f(i32 %x) !dbg !3 {
    #dbg_value(i32 %x, !5, !DIExpression(), !6)
  %y = add i32 %x, 1, !dbg !6
    #dbg_value(!DIArgList(i32 %x, i32 %y), !5, !DIExpression(DW_OP_LLVM_arg, 0, DW_OP_LLVM_arg, 1, DW_OP_plus, DW_OP_stack_value), !6)
  ret i32 %y, !dbg !6
}
!llvm.dbg.cu = !{!0}
!llvm.module.flags = !{!2}
!0 = distinct !DICompileUnit(language: DW_LANG_C11, file: !1, emissionKind: FullDebug)
!1 = !DIFile(filename: "a.c", directory: "/")
!2 = !{i32 2, !"Debug Info Version", i32 3}
!3 = distinct !DISubprogram(name: "f", scope: !1, file: !1, line: 1, type: !4, spFlags: DISPFlagDefinition, unit: !0, retainedNodes: !7)
!4 = !DISubroutineType(types: !{null})
!5 = !DILocalVariable(name: "x", arg: 1, scope: !3, file: !1, line: 1, type: !8)
!6 = !DILocation(line: 2, column: 3, scope: !3)
!7 = !{!5}
!8 = !DIBasicType(name: "int", size: 32, encoding: DW_ATE_signed)
)";
  LLVMContext context;
  auto module = parse(text, context);
  ASSERT_TRUE(module);
  std::string withRecords = writeAIR(*module);
  for (Instruction &instruction : instructions(*module->getFunction("f")))
    instruction.dropDbgRecords();
  EXPECT_EQ(withRecords, writeAIR(*module));
  std::vector<BitRecord> records = readRecords(withRecords);
  EXPECT_EQ(recordsOf(records, bitc::FUNCTION_BLOCK_ID, bitc::FUNC_CODE_DEBUG_LOC).size(), 1u);
  EXPECT_EQ(recordsOf(records, bitc::FUNCTION_BLOCK_ID, bitc::FUNC_CODE_DEBUG_LOC_AGAIN).size(), 1u);
  EXPECT_TRUE(recordsOf(records, bitc::FUNCTION_BLOCK_ID, bitc::FUNC_CODE_DEBUG_RECORD_VALUE).empty());
}

} // namespace
