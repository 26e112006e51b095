// The AIR bitcode writer beside LLVM 22's own bitcode writer on the same
// modules of globals and declarations (about 1k, 10k and 100k values).
// Run the two interleaved, e.g. with
//   bench-air-writer --benchmark_enable_random_interleaving=true --benchmark_repetitions=5
// The "bytes" counter compares output sizes.

#include "PLIX/air/AIRBitcodeWriter.h"

#include "llvm/Bitcode/BitcodeWriter.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/DIBuilder.h"
#include "llvm/IR/DebugInfoMetadata.h"
#include "llvm/IR/DerivedTypes.h"
#include "llvm/IR/LLVMContext.h"
#include "llvm/IR/Module.h"
#include "llvm/Support/raw_ostream.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

using namespace llvm;

namespace {

/// A Metal-shaped module of about `values` values (seven per step): tables with initialisers that
/// point at each other, threadgroup arrays and declarations.
std::unique_ptr<Module> makeModule(LLVMContext &context, unsigned values) {
  auto module = std::make_unique<Module>("bench", context);
  module->setTargetTriple(Triple("air64-apple-macosx15.0.0"));
  module->setDataLayout("e-p:64:64:64-i64:64:64-n8:16:32");
  Type *i32 = Type::getInt32Ty(context), *f32 = Type::getFloatTy(context);
  Type *device = PointerType::get(context, 1);
  StructType *entry = StructType::create(context, {i32, f32, PointerType::get(context, 0)}, "entry");
  GlobalVariable *previous = nullptr;
  for (unsigned index = 0; index * 7 < values; ++index) {
    std::string suffix = std::to_string(index);
    ArrayType *tableType = ArrayType::get(entry, 2);
    Constant *next =
        previous ? static_cast<Constant *>(previous) : ConstantPointerNull::get(PointerType::get(context, 0));
    Constant *element =
        ConstantStruct::get(entry, {ConstantInt::get(i32, index), ConstantFP::get(f32, index * 0.5), next});
    previous = new GlobalVariable(*module, tableType, true, GlobalValue::InternalLinkage,
                                  ConstantArray::get(tableType, {element, element}), "table" + suffix);
    new GlobalVariable(*module, ArrayType::get(f32, 64), false, GlobalValue::InternalLinkage,
                       UndefValue::get(ArrayType::get(f32, 64)), "shared" + suffix, nullptr,
                       GlobalValue::NotThreadLocal, 3);
    Function::Create(FunctionType::get(f32, {device, i32, f32}, false), GlobalValue::ExternalLinkage, "air.op" + suffix,
                     *module);
  }
  return module;
}

template <bool AIR, std::unique_ptr<Module> (*MakeModule)(LLVMContext &, unsigned) = makeModule>
void writeModule(benchmark::State &state) {
  LLVMContext context;
  std::unique_ptr<Module> module = MakeModule(context, state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string buffer;
    raw_string_ostream out(buffer);
    if constexpr (AIR) {
      if (Error error = Q::PLIX::WriteAIRBitcodeToFile(*module, out)) {
        state.SkipWithError(toString(std::move(error)).c_str());
        return;
      }
    } else {
      WriteBitcodeToFile(*module, out);
    }
    bytes = buffer.size();
    benchmark::DoNotOptimize(buffer.data());
  }
  state.counters["bytes"] = bytes;
}

BENCHMARK_TEMPLATE(writeModule, true)
    ->Name("AIRWriter")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(writeModule, false)
    ->Name("LLVMWriter")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);

// --- Debug information ---

/// A module of about `nodes` debug-information nodes (twelve per step): one
/// compile unit, and per step a structure type with members, an enumeration,
/// an array type and a described global of it.
std::unique_ptr<Module> makeDebugModule(LLVMContext &context, unsigned nodes) {
  auto module = std::make_unique<Module>("bench-debug", context);
  module->setTargetTriple(Triple("air64-apple-macosx15.0.0"));
  module->setDataLayout("e-p:64:64:64-i64:64:64-n8:16:32");
  module->addModuleFlag(Module::Warning, "Debug Info Version", DEBUG_METADATA_VERSION);
  DIBuilder builder(*module);
  DIFile *file = builder.createFile("kernels.metal", "/src");
  DICompileUnit *unit =
      builder.createCompileUnit(DISourceLanguageName(dwarf::DW_LANG_C_plus_plus_14), file, "bench", true, "", 0);
  DIBasicType *floatType = builder.createBasicType("float", 32, dwarf::DW_ATE_float);
  DIBasicType *intType = builder.createBasicType("int", 32, dwarf::DW_ATE_signed);
  Type *f32 = Type::getFloatTy(context), *i32 = Type::getInt32Ty(context);
  for (unsigned index = 0; index * 12 < nodes; ++index) {
    std::string suffix = std::to_string(index);
    DIDerivedType *x = builder.createMemberType(unit, "x", file, index, 32, 32, 0, DINode::FlagZero, floatType);
    DIDerivedType *y = builder.createMemberType(unit, "y", file, index, 32, 32, 32, DINode::FlagZero, floatType);
    DIDerivedType *tag = builder.createMemberType(unit, "tag", file, index, 32, 32, 64, DINode::FlagZero, intType);
    DICompositeType *point = builder.createStructType(unit, "Point" + suffix, file, index, 96, 32, DINode::FlagZero,
                                                      nullptr, builder.getOrCreateArray({x, y, tag}));
    Metadata *values[] = {builder.createEnumerator("A" + suffix, 0), builder.createEnumerator("B" + suffix, 1)};
    builder.createEnumerationType(unit, "E" + suffix, file, index, 32, 32, builder.getOrCreateArray(values), intType);
    DICompositeType *array =
        builder.createArrayType(192, 32, point, builder.getOrCreateArray({builder.getOrCreateSubrange(0, 2)}));
    StructType *pointType = StructType::get(context, {f32, f32, i32});
    ArrayType *arrayType = ArrayType::get(pointType, 2);
    auto *global = new GlobalVariable(*module, arrayType, false, GlobalValue::ExternalLinkage,
                                      ConstantAggregateZero::get(arrayType), "points" + suffix);
    global->addDebugInfo(
        builder.createGlobalVariableExpression(unit, "points" + suffix, "", file, index, array, false));
  }
  builder.finalize();
  return module;
}

BENCHMARK_TEMPLATE(writeModule, true, makeDebugModule)
    ->Name("AIRWriterDebugInfo")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(writeModule, false, makeDebugModule)
    ->Name("LLVMWriterDebugInfo")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);

// --- End of debug information ---

} // namespace

BENCHMARK_MAIN();
