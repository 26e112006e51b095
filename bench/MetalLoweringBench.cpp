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

std::string atanKernel(int64_t count) {
  std::string text = "func.func @kernel(%a: f32) {\n";
  for (int64_t i = 0; i < count; ++i)
    text += "  %r" + std::to_string(i) + " = math.atan %a : f32\n";
  return text + "  return\n}\n";
}

struct Context {
  Context() {
    mlir::DialectRegistry registry;
    registerCompilerDialects(registry);
    registry.insert<mlir::func::FuncDialect, mlir::math::MathDialect, mlir::LLVM::LLVMDialect>();
    context.appendDialectRegistry(registry);
    context.loadAllAvailableDialects();
    context.disableMultithreading();
  }
  mlir::MLIRContext context;
};

Context &shared() {
  static Context instance;
  return instance;
}

/// Times \p lower on a fresh copy of \p kernel per iteration.
template <typename Lower> void timeLowering(benchmark::State &state, const std::string &kernel, Lower lower) {
  mlir::MLIRContext &context = shared().context;
  mlir::OwningOpRef<mlir::ModuleOp> original = mlir::parseSourceString<mlir::ModuleOp>(kernel, &context);
  if (!original) {
    state.SkipWithError("the kernel does not parse");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    mlir::OwningOpRef<mlir::ModuleOp> module = original->clone();
    state.ResumeTiming();
    if (mlir::failed(lower(*module))) {
      state.SkipWithError("lowering failed");
      return;
    }
    state.PauseTiming();
    module = nullptr;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_MetalAIRMin(benchmark::State &state) {
  const llvm::DataLayout layout;
  TargetDescription target(llvm::Triple("air64-apple-macosx15.0.0"), "", layout);
  MetalLowering lowering;
  mlir::MLIRContext &context = shared().context;
  std::unique_ptr<KernelTypeConverter> converter = createKernelTypeConverter(&context, &target);
  mlir::ConversionTarget legal(context);
  legal.addLegalDialect<mlir::LLVM::LLVMDialect>();
  timeLowering(state, minKernel(state.range(0), state.range(1)), [&](mlir::ModuleOp module) {
    // The symbol table belongs to the module being lowered, as in the
    // compiler: building it is part of the work.
    mlir::SymbolTable symbols(module);
    mlir::RewritePatternSet patterns(&context);
    lowering.populateLoweringPatterns(patterns, *converter);
    lowering.populateSymbolLoweringPatterns(patterns, *converter, symbols);
    return mlir::applyPartialConversion(module, legal, std::move(patterns));
  });
}
BENCHMARK(BM_MetalAIRMin)
    ->ArgsProduct({{1000, 10000, 100000}, {1, 1000}})
    ->ArgNames({"ops", "names"})
    ->Unit(benchmark::kMillisecond);

void BM_MLIRMathToLibm(benchmark::State &state) {
  mlir::MLIRContext &context = shared().context;
  mlir::PassManager pm(&context);
  pm.enableVerifier(false);
  pm.addPass(mlir::createConvertMathToLibmPass());
  timeLowering(state, atanKernel(state.range(0)), [&](mlir::ModuleOp module) { return pm.run(module); });
}
BENCHMARK(BM_MLIRMathToLibm)->Arg(1000)->Arg(10000)->Arg(100000)->ArgName("ops")->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
