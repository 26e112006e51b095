//===- bench/MetalPassesBench.cpp - Pointer types and instruction rewrites ===//
//
// inferPointerElementTypes beside its floor, one walk over the instructions
// with one map insert per pointer operand, at two sizes (the ratio shows it
// stays linear); and the instruction rewrite on 16-wide reductions beside
// LLVM's own expand-reductions pass, both in each iteration on fresh clones
// of one module; cloning is not timed. Goal: at most 1.5 times the floor.
//
//===----------------------------------------------------------------------===//
#include "AIRBenchSupport.h"

#include "PLIX/backends/PointerElementTypes.h"
#include "PLIX/backends/metal/InstructionRewritePass.h"

#include "llvm/ADT/DenseMap.h"
#include "llvm/AsmParser/Parser.h"
#include "llvm/CodeGen/ExpandReductions.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/PassManager.h"
#include "llvm/Passes/PassBuilder.h"
#include "llvm/Support/SourceMgr.h"
#include "llvm/Support/raw_ostream.h"
#include "llvm/Transforms/Utils/Cloning.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

using namespace llvm;
using xelrt_bench::parse;

namespace {

/// \p functions kernels, each with allocas, loads, stores, getelementptrs and
/// atomics over its pointer arguments and a call of the previous one.
std::string memoryModule(unsigned functions) {
  std::string text = "target triple = \"air64-apple-macosx15.0.0\"\n"
                     "@table = addrspace(3) global [64 x float] zeroinitializer\n";
  for (unsigned f = 0; f != functions; ++f) {
    std::string name = "@k" + std::to_string(f);
    text += "define void " + name +
            "(ptr %in, ptr addrspace(1) %out, i64 %i) \"metal.kernel\" {\n"
            "  %slot = alloca [4 x i32]\n";
    for (unsigned k = 0; k != 8; ++k) {
      std::string n = std::to_string(k);
      text += "  %a" + n +
              " = getelementptr float, ptr %in, i64 %i\n"
              "  %v" +
              n + " = load float, ptr %a" + n +
              "\n"
              "  %t" +
              n +
              " = getelementptr [64 x float], ptr addrspace(3) @table, i64 0, i64 %i\n"
              "  store float %v" +
              n + ", ptr addrspace(3) %t" + n +
              "\n"
              "  %s" +
              n +
              " = getelementptr [4 x i32], ptr %slot, i64 0, i64 %i\n"
              "  store i32 " +
              n + ", ptr %s" + n +
              "\n"
              "  %o" +
              n +
              " = getelementptr i32, ptr addrspace(1) %out, i64 %i\n"
              "  %x" +
              n + " = atomicrmw add ptr addrspace(1) %o" + n + ", i32 1 monotonic\n";
    }
    if (f != 0)
      text += "  call void @k" + std::to_string(f - 1) + "(ptr %in, ptr addrspace(1) %out, i64 %i)\n";
    text += "  ret void\n}\n";
  }
  return text;
}

/// \p functions functions of sixteen 16-wide reductions each.
std::string reductionModule(unsigned functions) {
  std::string text = "target triple = \"air64-apple-macosx15.0.0\"\n";
  for (unsigned f = 0; f != functions; ++f) {
    text += "define i32 @r" + std::to_string(f) + "(<16 x i32> %v, <16 x float> %w, ptr %out) {\n";
    std::string sum = "0";
    for (unsigned k = 0; k != 8; ++k) {
      std::string n = std::to_string(k);
      text += "  %i" + n +
              " = call i32 @llvm.vector.reduce.add.v16i32(<16 x i32> %v)\n"
              "  %m" +
              n +
              " = call i32 @llvm.vector.reduce.smax.v16i32(<16 x i32> %v)\n"
              "  %f" +
              n +
              " = call float @llvm.vector.reduce.fadd.v16f32(float 0.0, <16 x float> %w)\n"
              "  store float %f" +
              n +
              ", ptr %out\n"
              "  %p" +
              n + " = add i32 %i" + n + ", %m" + n +
              "\n"
              "  %q" +
              n + " = add i32 %p" + n + ", " + (k ? "%q" + std::to_string(k - 1) : sum) + "\n";
    }
    text += "  ret i32 %q7\n}\n";
  }
  return text;
}

void BM_InferPointerElementTypes(benchmark::State &state) {
  LLVMContext context;
  std::unique_ptr<Module> module = parse(context, memoryModule(unsigned(state.range(0))));
  for (auto _ : state) {
    Q::PLIX::PointerElementTypeMap types = Q::PLIX::inferPointerElementTypes(*module);
    benchmark::DoNotOptimize(types.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InferPointerElementTypes)->Arg(8)->Arg(64);

/// The floor: one walk, one map insert per pointer operand.
void BM_PointerOperandWalk(benchmark::State &state) {
  LLVMContext context;
  std::unique_ptr<Module> module = parse(context, memoryModule(unsigned(state.range(0))));
  for (auto _ : state) {
    DenseMap<Value *, Type *> types;
    for (Function &function : *module)
      for (BasicBlock &block : function)
        for (Instruction &instruction : block)
          for (Value *operand : instruction.operands())
            if (operand->getType()->isPointerTy())
              types[operand] = operand->getType();
    benchmark::DoNotOptimize(types.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PointerOperandWalk)->Arg(8)->Arg(64);

/// Runs \p Pass over every function of \p module; the wall time it took.
template <typename Pass> std::chrono::duration<double> timePass(Module &module) {
  FunctionAnalysisManager analyses;
  PassBuilder builder;
  builder.registerFunctionAnalyses(analyses);
  auto start = std::chrono::steady_clock::now();
  Pass pass;
  for (Function &function : module)
    if (!function.isDeclaration())
      benchmark::DoNotOptimize(pass.run(function, analyses));
  return std::chrono::steady_clock::now() - start;
}

/// The instruction rewrite and its floor, LLVM's expand-reductions, in the
/// same iteration, each on a fresh clone: both meet the same heap and the
/// same load from the rest of the machine, which moved the floor several
/// times over between separate runs. Which pass runs first alternates, and
/// cloning and destruction are not timed. The iteration time is the
/// rewrite's; "floor_ms" and "ratio" give the floor beside it.
void BM_InstructionRewriteReductions(benchmark::State &state) {
  LLVMContext context;
  std::unique_ptr<Module> original = parse(context, reductionModule(64));
  std::chrono::duration<double> rewriteTotal{}, floorTotal{};
  bool rewriteFirst = true;
  for (auto _ : state) {
    std::unique_ptr<Module> forRewrite = CloneModule(*original);
    std::unique_ptr<Module> forFloor = CloneModule(*original);
    std::chrono::duration<double> rewrite, floor;
    if (rewriteFirst) {
      rewrite = timePass<Q::PLIX::InstructionRewritePass>(*forRewrite);
      floor = timePass<ExpandReductionsPass>(*forFloor);
    } else {
      floor = timePass<ExpandReductionsPass>(*forFloor);
      rewrite = timePass<Q::PLIX::InstructionRewritePass>(*forRewrite);
    }
    rewriteFirst = !rewriteFirst;
    rewriteTotal += rewrite;
    floorTotal += floor;
    state.SetIterationTime(rewrite.count());
  }
  double iterations = double(state.iterations());
  state.counters["floor_ms"] = 1e3 * floorTotal.count() / iterations;
  state.counters["ratio"] = rewriteTotal / floorTotal;
}
BENCHMARK(BM_InstructionRewriteReductions)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
