//===- bench/AIRStepsBench.cpp - The AIR conversion steps at scale ===//
//
// The thread-position step on a chain of functions each defined before its
// callee (the order a single sweep in module order gets wrong), and the
// conversion steps in pass order on modules of 16, 128 and 1024 kernels;
// the ratios of the sizes show whether the work stays linear. Every
// iteration runs on a fresh clone; cloning is not timed.
//
//===----------------------------------------------------------------------===//
#include "AIRBenchSupport.h"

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
using xelrt_bench::genericKernelModule;
using xelrt_bench::runOnClones;

namespace {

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
