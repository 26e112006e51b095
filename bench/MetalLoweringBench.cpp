//===- bench/MetalLoweringBench.cpp - AIR calls with shared declarations --===//
//
// The Metal lowering of "pop.min" to AIR calls at 1k, 10k and 100k minimums in
// one kernel, over 1 or 1,000 distinct AIR names (vector widths), so most
// calls find their declaration through the symbol table. Beside it MLIR's
// convert-math-to-libm on the same number of math.atan operations, which also
// declares one external function and calls it. Parsing and copying the
// module are not timed. Goal: at most 1.5 times the peer's time per
// operation, and linear (per-operation time at 100k at most 1.3 times that at
// 10k).
//
// The atomic patterns at 1k, 10k and 100k read-modify-writes, and as many weak
// compare-exchanges (each with its stack slot at the start of the entry
// block): linear.
//
// MLIR's parser on the same minimum kernels is the floor of what building
// that many operations costs in this process: the lowering's time per
// operation should grow with module size no more than the parser's
// (t(100k)/t(10k) within 20% of 10).
//
//===----------------------------------------------------------------------===//
#include "PLIX/lowering/metal/MetalLowering.h"

#include "platform/plix/Registration.h"
#include "platform/plix/TargetDescription.h"

#include "mlir/Conversion/MathToLibm/MathToLibm.h"
#include "mlir/Dialect/Func/IR/FuncOps.h"
#include "mlir/Dialect/LLVMIR/LLVMDialect.h"
#include "mlir/Dialect/Math/IR/Math.h"
#include "mlir/IR/BuiltinOps.h"
#include "mlir/IR/DialectRegistry.h"
#include "mlir/IR/MLIRContext.h"
#include "mlir/IR/SymbolTable.h"
#include "mlir/Parser/Parser.h"
#include "mlir/Pass/PassManager.h"
#include "mlir/Transforms/DialectConversion.h"

#include "bench/LoweringBenchSupport.h"

#include <benchmark/benchmark.h>

#include <string>

using namespace Q::PLIX;

namespace {

/// \p count minimums cycling over \p names vector widths (2, 3, ...).
std::string minKernel(int64_t count, int64_t names) {
  std::string text = "llvm.func @kernel(%a: f32) {\n";
  for (int64_t k = 0; k < names; ++k)
    text += "  %x" + std::to_string(k) + " = builtin.unrealized_conversion_cast %a : f32 to !plix.simd<" +
            std::to_string(k + 2) + " : index, #plix.dtype<f32>>\n";
  for (int64_t i = 0; i < count; ++i) {
    int64_t k = i % names;
    std::string type = "!plix.simd<" + std::to_string(k + 2) + " : index, #plix.dtype<f32>>";
    std::string x = "%x" + std::to_string(k);
    text +=
        "  %r" + std::to_string(i) + " = pop.min " + x + ", " + x + " : (" + type + ", " + type + ") -> " + type + "\n";
  }
  return text + "  llvm.return\n}\n";
}

/// \p count global atomic adds, or weak compare-exchanges.
std::string atomicKernel(int64_t count, bool compareExchange) {
  std::string text = "!si32 = !plix.simd<1 : index, #plix.dtype<si32>>\n"
                     "!bool = !plix.simd<1 : index, #plix.dtype<bool>>\n"
                     "!global = !plix.ptr<!si32, 1 : index>\n"
                     "!pair = !plix.struct<#plix.params<[#plix.type<!si32>, #plix.type<!bool>]>>\n"
                     "llvm.func @kernel(%p: !llvm.ptr<1>, %i: i32) {\n"
                     "  %g = builtin.unrealized_conversion_cast %p : !llvm.ptr<1> to !global\n"
                     "  %x = builtin.unrealized_conversion_cast %i : i32 to !si32\n";
  for (int64_t i = 0; i < count; ++i)
    text += "  %r" + std::to_string(i) +
            (compareExchange ? " = pop.atomic.cmpxchg %g, %x, %x {success_ordering = 0 : i32, failure_ordering = 0 "
                               ": i32, weak} : (!global, !si32, !si32) -> !pair\n"
                             : " = pop.atomic.rmw %g, %x {kind = 1 : i32, ordering = 0 : i32} : (!global, !si32) -> "
                               "!si32\n");
  return text + "  llvm.return\n}\n";
}

std::string atanKernel(int64_t count) {
  std::string text = "func.func @kernel(%a: f32) {\n";
  for (int64_t i = 0; i < count; ++i)
    text += "  %r" + std::to_string(i) + " = math.atan %a : f32\n";
  return text + "  return\n}\n";
}

mlir::MLIRContext &benchContext() { return bench::loweringContext<mlir::func::FuncDialect, mlir::math::MathDialect>(); }

/// Times the Metal lowering of \p kernel as the compiler runs it.
void timeMetalLowering(benchmark::State &state, const std::string &kernel) {
  const llvm::DataLayout layout;
  TargetDescription target(llvm::Triple("air64-apple-macosx15.0.0"), "", layout);
  MetalLowering lowering;
  mlir::MLIRContext &context = benchContext();
  std::unique_ptr<KernelTypeConverter> converter = createKernelTypeConverter(&context, &target);
  mlir::ConversionTarget legal(context);
  legal.addLegalDialect<mlir::LLVM::LLVMDialect>();
  bench::timeLowering(state, context, kernel, [&](mlir::ModuleOp module) {
    // The symbol table belongs to the module being lowered, as in the
    // compiler: building it is part of the work.
    mlir::SymbolTable symbols(module);
    mlir::RewritePatternSet patterns(&context);
    lowering.populateLoweringPatterns(patterns, *converter);
    lowering.populateSymbolLoweringPatterns(patterns, *converter, symbols);
    return mlir::applyPartialConversion(module, legal, std::move(patterns));
  });
}

void BM_MetalAIRMin(benchmark::State &state) { timeMetalLowering(state, minKernel(state.range(0), state.range(1))); }
BENCHMARK(BM_MetalAIRMin)
    ->ArgsProduct({{1000, 10000, 100000}, {1, 1000}})
    ->ArgNames({"ops", "names"})
    ->Unit(benchmark::kMillisecond);

void BM_MLIRParseMinKernel(benchmark::State &state) {
  mlir::MLIRContext &context = benchContext();
  std::string kernel = minKernel(state.range(0), state.range(1));
  for (auto _ : state) {
    mlir::OwningOpRef<mlir::ModuleOp> module = mlir::parseSourceString<mlir::ModuleOp>(kernel, &context);
    if (!module) {
      state.SkipWithError("the kernel does not parse");
      return;
    }
    state.PauseTiming();
    module = nullptr;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MLIRParseMinKernel)
    ->ArgsProduct({{1000, 10000, 100000}, {1, 1000}})
    ->ArgNames({"ops", "names"})
    ->Unit(benchmark::kMillisecond);

void BM_MetalAtomicRMW(benchmark::State &state) { timeMetalLowering(state, atomicKernel(state.range(0), false)); }
BENCHMARK(BM_MetalAtomicRMW)->Arg(1000)->Arg(10000)->Arg(100000)->ArgName("ops")->Unit(benchmark::kMillisecond);

void BM_MetalAtomicCmpXchg(benchmark::State &state) { timeMetalLowering(state, atomicKernel(state.range(0), true)); }
BENCHMARK(BM_MetalAtomicCmpXchg)->Arg(1000)->Arg(10000)->Arg(100000)->ArgName("ops")->Unit(benchmark::kMillisecond);

void BM_MLIRMathToLibm(benchmark::State &state) {
  mlir::MLIRContext &context = benchContext();
  mlir::PassManager pm(&context);
  pm.enableVerifier(false);
  pm.addPass(mlir::createConvertMathToLibmPass());
  bench::timeLowering(state, context, atanKernel(state.range(0)),
                      [&](mlir::ModuleOp module) { return pm.run(module); });
}
BENCHMARK(BM_MLIRMathToLibm)->Arg(1000)->Arg(10000)->Arg(100000)->ArgName("ops")->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
