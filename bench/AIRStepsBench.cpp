//===- bench/AIRStepsBench.cpp - The AIR conversion steps at scale ===//
//
// The thread-position step on a chain of functions each defined before its
// callee (the order a single sweep in module order gets wrong), and the
// conversion steps in pass order on modules of 16, 128 and 1024 kernels;
// the ratios of the sizes show whether the work stays linear. Every
// iteration runs on a fresh clone; cloning is not timed.
//
//===----------------------------------------------------------------------===//
#include "PLIX/backends/metal/AIRModuleMetadata.h"
#include "PLIX/backends/metal/DeviceCastFolding.h"
#include "PLIX/backends/metal/KernelAttributes.h"
#include "PLIX/backends/metal/MetalAIRPass.h"
#include "PLIX/backends/metal/MetalKernelArgumentRewriter.h"
#include "PLIX/backends/metal/ThreadgroupBindings.h"

#include "llvm/AsmParser/Parser.h"
#include "llvm/IR/Module.h"
#include "llvm/Passes/PassBuilder.h"
#include "llvm/Support/SourceMgr.h"
#include "llvm/Support/raw_ostream.h"
#include "llvm/Transforms/Utils/Cloning.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

using namespace llvm;

namespace {

std::unique_ptr<Module> parse(LLVMContext &context, const std::string &text) {
  SMDiagnostic diagnostic;
  std::unique_ptr<Module> module = parseAssemblyString(text, diagnostic, context);
  if (!module) {
    diagnostic.print("bench", errs());
    std::abort();
  }
  return module;
}

const char *Header = "target datalayout = \"e-m:o-i64:64-i128:128-n32:64-S128\"\n"
                     "target triple = \"air64-apple-macosx15.0.0\"\n"
                     "declare i32 @air.thread_position_in_threadgroup.x()\n";

/// @f0 calls @f1 ... calls @f<n-1>, which reads a thread position; @f0 is
/// the kernel.
std::string reverseChain(unsigned functions) {
  std::string text = Header;
  for (unsigned f = 0; f != functions; ++f) {
    std::string name = "@f" + std::to_string(f);
    text += "define i32 " + name + "(i32 %a)" + (f == 0 ? " \"metal.kernel\"" : "") + " {\n";
    if (f + 1 == functions)
      text += "  %r = call i32 @air.thread_position_in_threadgroup.x()\n";
    else
      text += "  %r = call i32 @f" + std::to_string(f + 1) + "(i32 %a)\n";
    text += "  ret i32 %r\n}\n";
  }
  return text;
}

/// \p kernels kernels, each with a helper reading a thread position, a
/// threadgroup variable of its own, device pointers behind casts and an
/// atomic in every other one.
std::string kernelModule(unsigned kernels) {
  std::string text = Header;
  for (unsigned k = 0; k != kernels; ++k) {
    std::string n = std::to_string(k);
    text += "@tg" + n + " = external addrspace(3) global [64 x float]\n";
    text += "define i32 @helper" + n +
            "() {\n"
            "  %x = call i32 @air.thread_position_in_threadgroup.x()\n"
            "  ret i32 %x\n}\n";
    text += "define void @k" + n +
            "(ptr addrspace(1) %out) \"metal.kernel\" {\n"
            "  %x = call i32 @helper" +
            n +
            "()\n"
            "  %i = zext i32 %x to i64\n"
            "  %g = addrspacecast ptr addrspace(1) %out to ptr\n"
            "  %t = getelementptr [64 x float], ptr addrspace(3) @tg" +
            n +
            ", i64 0, i64 %i\n"
            "  %v = load float, ptr addrspace(3) %t\n"
            "  %a = getelementptr float, ptr %g, i64 %i\n"
            "  store float %v, ptr %a, align 4\n";
    if (k % 2)
      text += "  %old = atomicrmw add ptr %g, i32 1 seq_cst\n";
    text += "  ret void\n}\n";
  }
  return text;
}

template <typename Steps> void runOnClones(benchmark::State &state, const std::string &text, Steps steps) {
  LLVMContext context;
  std::unique_ptr<Module> original = parse(context, text);
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Module> module = CloneModule(*original);
    LoopAnalysisManager loops;
    FunctionAnalysisManager functions;
    CGSCCAnalysisManager sccs;
    ModuleAnalysisManager modules;
    PassBuilder builder;
    builder.registerModuleAnalyses(modules);
    builder.registerCGSCCAnalyses(sccs);
    builder.registerFunctionAnalyses(functions);
    builder.registerLoopAnalyses(loops);
    builder.crossRegisterProxies(loops, functions, sccs, modules);
    state.ResumeTiming();
    steps(*module, modules);
    benchmark::DoNotOptimize(module.get());
    state.PauseTiming();
    module.reset();
    state.ResumeTiming();
  }
}

void BM_ThreadArgumentsReverseChain(benchmark::State &state) {
  runOnClones(
      state, reverseChain(static_cast<unsigned>(state.range(0))),
      [](Module &module, ModuleAnalysisManager &analyses) { Q::PLIX::addThreadPositionArguments(module, analyses); });
}
BENCHMARK(BM_ThreadArgumentsReverseChain)->Arg(1250)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_AIRSteps(benchmark::State &state) {
  runOnClones(state, kernelModule(static_cast<unsigned>(state.range(0))),
              [](Module &module, ModuleAnalysisManager &analyses) {
                Q::PLIX::addAIRModuleMetadata(module, Q::PLIX::AIRTargetVersions());
                Q::PLIX::bindThreadgroupVariables(module);
                Q::PLIX::addThreadPositionArguments(module, analyses);
                Q::PLIX::setKernelAttributes(module, analyses);
                Q::PLIX::replaceThreadBuiltinCalls(module);
                Q::PLIX::foldDeviceAddressSpaceCasts(module);
              });
}
BENCHMARK(BM_AIRSteps)->Arg(16)->Arg(128)->Arg(1024)->Unit(benchmark::kMillisecond);

/// \p kernels kernels in the kernel compiler's form: four generic pointer
/// arguments, a threadgroup variable, a helper that reads a thread position
/// and takes a buffer, and builtin reads in the kernel.
std::string genericKernelModule(unsigned kernels, const char *triple) {
  std::string text = std::string("target datalayout = \"e-m:o-i64:64-i128:128-n32:64-S128\"\n"
                                 "target triple = \"") +
                     triple +
                     "\"\n"
                     "declare i32 @air.thread_position_in_threadgroup.x()\n"
                     "declare i32 @air.threadgroup_position_in_grid.x()\n"
                     "declare i32 @air.atomic.global.add.s.i32(ptr, i32, i32, i32, i1)\n";
  for (unsigned k = 0; k != kernels; ++k) {
    std::string n = std::to_string(k);
    text += "@tg" + n + " = external addrspace(3) global [64 x float]\n";
    text += "define internal float @helper" + n +
            "(ptr %p) {\n"
            "  %x = call i32 @air.thread_position_in_threadgroup.x()\n"
            "  %i = zext i32 %x to i64\n"
            "  %q = getelementptr float, ptr %p, i64 %i\n"
            "  %v = load float, ptr %q, align 4\n"
            "  ret float %v\n}\n";
    text += "define void @k" + n +
            "(ptr %a, ptr %b, ptr %c, ptr %d) #0 {\n"
            "  %g = call i32 @air.threadgroup_position_in_grid.x()\n"
            "  %x = call i32 @air.thread_position_in_threadgroup.x()\n"
            "  %i = zext i32 %x to i64\n"
            "  %va = call float @helper" +
            n +
            "(ptr %a)\n"
            "  %pb = getelementptr float, ptr %b, i64 %i\n"
            "  %vb = load float, ptr %pb, align 4\n"
            "  %s = fadd float %va, %vb\n"
            "  %t = getelementptr [64 x float], ptr addrspace(3) @tg" +
            n +
            ", i64 0, i64 %i\n"
            "  store float %s, ptr addrspace(3) %t, align 4\n"
            "  %w = load float, ptr addrspace(3) %t, align 4\n"
            "  %pc = getelementptr float, ptr %c, i64 %i\n"
            "  store float %w, ptr %pc, align 4\n"
            "  %old = call i32 @air.atomic.global.add.s.i32(ptr %d, i32 %g, i32 0, i32 2, i1 true)\n"
            "  ret void\n}\n";
  }
  text += "attributes #0 = { \"metal.kernel\" \"target-features\"=\"+air2_7,+metal3_2\" }\n";
  return text;
}

void BM_MetalAIRPass(benchmark::State &state) {
  runOnClones(state, genericKernelModule(static_cast<unsigned>(state.range(0)), "air64-apple-macosx15.0.0"),
              [](Module &module, ModuleAnalysisManager &analyses) { Q::PLIX::MetalAIRPass().run(module, analyses); });
}
BENCHMARK(BM_MetalAIRPass)->Arg(16)->Arg(128)->Arg(1024)->Unit(benchmark::kMillisecond);

/// The peer: LLVM's O1 pipeline, as opt -passes='default<O1>' runs it, on
/// the same module aimed at arm64.
void BM_OptDefaultO1Peer(benchmark::State &state) {
  runOnClones(state, genericKernelModule(static_cast<unsigned>(state.range(0)), "arm64-apple-macosx15.0.0"),
              [](Module &module, ModuleAnalysisManager &analyses) {
                // Building the pipeline takes microseconds beside its run.
                PassBuilder().buildPerModuleDefaultPipeline(OptimizationLevel::O1).run(module, analyses);
              });
}
BENCHMARK(BM_OptDefaultO1Peer)->Arg(16)->Arg(128)->Arg(1024)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
