//===- bench/GPUCastLoweringBench.cpp - AMDGPU fp8 cast lowering ----------===//
//
// The AMDGPU lowering of f32 to fp8 casts on gfx942, at 1k, 10k and 100k
// casts in one kernel, beside MLIR's own road for the same casts written as
// arith.truncf (convert-arith-to-amdgpu with saturation, then
// convert-amdgpu-to-rocdl). Both clamp to the format's range, keep NaN and
// emit one packed conversion per pair of lanes; every result feeds a call,
// so nothing is deleted as dead. Parsing and copying the module are not
// timed. Goal: at most the peer's time per cast, and linear in the count.
//
//===----------------------------------------------------------------------===//
#include "PLIX/lowering/amdgpu/AMDGPULowering.h"

#include "platform/plix/Registration.h"
#include "platform/plix/TargetDescription.h"

#include "mlir/Pass/Pass.h"

#include "mlir/Conversion/AMDGPUToROCDL/AMDGPUToROCDL.h"
#include "mlir/Conversion/ArithToAMDGPU/ArithToAMDGPU.h"
#include "mlir/Dialect/AMDGPU/IR/AMDGPUDialect.h"
#include "mlir/Dialect/Arith/IR/Arith.h"
#include "mlir/Dialect/Func/IR/FuncOps.h"
#include "mlir/Dialect/LLVMIR/LLVMDialect.h"
#include "mlir/Dialect/LLVMIR/ROCDLDialect.h"
#include "mlir/Dialect/Vector/IR/VectorOps.h"
#include "mlir/IR/BuiltinOps.h"
#include "mlir/IR/DialectRegistry.h"
#include "mlir/IR/MLIRContext.h"
#include "mlir/Parser/Parser.h"
#include "mlir/Pass/PassManager.h"
#include "mlir/Transforms/DialectConversion.h"

#include "bench/LoweringBenchSupport.h"

#include <benchmark/benchmark.h>

#include <string>

using namespace Q::PLIX;

namespace {

constexpr const char *SIMDTypes = "!f32x4 = !plix.simd<4 : index, #plix.dtype<f32>>\n"
                                  "!fp8x4 = !plix.simd<4 : index, #plix.dtype<f8e4m3fnuz>>\n";

std::string popKernel(int64_t casts) {
  std::string text = SIMDTypes;
  text += "func.func private @sink(!fp8x4)\n"
          "func.func @kernel(%in: vector<4xf32>) {\n"
          "  %x = builtin.unrealized_conversion_cast %in : vector<4xf32> to !f32x4\n";
  for (int64_t i = 0; i < casts; ++i)
    text += "  %r" + std::to_string(i) + " = pop.cast %x : !f32x4 to !fp8x4\n  func.call @sink(%r" + std::to_string(i) +
            ") : (!fp8x4) -> ()\n";
  return text + "  return\n}\n";
}

std::string arithKernel(int64_t casts) {
  std::string text = "func.func private @sink(vector<4xf8E4M3FNUZ>)\n"
                     "func.func @kernel(%x: vector<4xf32>) {\n";
  for (int64_t i = 0; i < casts; ++i)
    text += "  %r" + std::to_string(i) + " = arith.truncf %x : vector<4xf32> to vector<4xf8E4M3FNUZ>\n" +
            "  func.call @sink(%r" + std::to_string(i) + ") : (vector<4xf8E4M3FNUZ>) -> ()\n";
  return text + "  return\n}\n";
}

mlir::MLIRContext &benchContext() {
  return bench::loweringContext<mlir::func::FuncDialect, mlir::arith::ArithDialect, mlir::amdgpu::AMDGPUDialect,
                                mlir::ROCDL::ROCDLDialect, mlir::vector::VectorDialect>();
}

void BM_AMDGPUCastLowering(benchmark::State &state) {
  const llvm::DataLayout layout;
  TargetDescription target(llvm::Triple("amdgcn-amd-amdhsa"), "gfx942", layout);
  AMDGPULowering lowering;
  mlir::MLIRContext &context = benchContext();
  std::unique_ptr<KernelTypeConverter> converter = createKernelTypeConverter(&context, &target);
  mlir::RewritePatternSet patterns(&context);
  lowering.populateLoweringPatterns(patterns, *converter);
  mlir::FrozenRewritePatternSet frozen(std::move(patterns));
  mlir::ConversionTarget legal(context);
  legal.addLegalDialect<mlir::LLVM::LLVMDialect>();
  bench::timeLowering(state, context, popKernel(state.range(0)),
                      [&](mlir::ModuleOp module) { return mlir::applyPartialConversion(module, legal, frozen); });
}
BENCHMARK(BM_AMDGPUCastLowering)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_MLIRArithToROCDL(benchmark::State &state) {
  mlir::MLIRContext &context = benchContext();
  mlir::PassManager pm(&context);
  pm.enableVerifier(false);
  mlir::ArithToAMDGPUConversionPassOptions arithOptions;
  arithOptions.chipset = "gfx942";
  arithOptions.saturateFP8Truncf = true;
  pm.addNestedPass<mlir::func::FuncOp>(mlir::createArithToAMDGPUConversionPass(arithOptions));
  mlir::ConvertAMDGPUToROCDLPassOptions rocdlOptions;
  rocdlOptions.chipset = "gfx942";
  pm.addPass(mlir::createConvertAMDGPUToROCDLPass(rocdlOptions));
  bench::timeLowering(state, context, arithKernel(state.range(0)),
                      [&](mlir::ModuleOp module) { return pm.run(module); });
}
BENCHMARK(BM_MLIRArithToROCDL)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
