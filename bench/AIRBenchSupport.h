//===- bench/AIRBenchSupport.h - Modules and clones for the Metal benchmarks -*- C++ -*-===//
#ifndef XELRT_BENCH_AIRBENCHSUPPORT_H
#define XELRT_BENCH_AIRBENCHSUPPORT_H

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

namespace xelrt_bench {

// Builds LLVM modules from IR text and times a callback on copies of them. The text, for instance
// from genericKernelModule, goes to runOnClones, which parses it once and gives the callback a
// private clone and a module analysis manager in each iteration. Text that does not parse prints
// its diagnostic and aborts the process, so callers never receive null. A parsed module belongs to
// the given context, which must outlive it.
inline std::unique_ptr<llvm::Module> parse(llvm::LLVMContext &context, const std::string &text) {
  llvm::SMDiagnostic diagnostic;
  std::unique_ptr<llvm::Module> module = llvm::parseAssemblyString(text, diagnostic, context);
  if (!module) {
    diagnostic.print("bench", llvm::errs());
    std::abort();
  }
  return module;
}

/// \p kernels kernels in the kernel compiler's form: four generic pointer
/// arguments, a threadgroup variable, a helper that reads a thread position
/// and takes a buffer, and builtin reads in the kernel.
inline std::string genericKernelModule(unsigned kernels, const char *triple) {
  // Only the triple varies; the data layout stays fixed, so the same kernels can be aimed at
  // different targets. The builtins are declared once here, since a second declaration per kernel
  // would not parse.
  std::string text = std::string("target datalayout = \"e-m:o-i64:64-i128:128-n32:64-S128\"\n"
                                 "target triple = \"") +
                     triple +
                     "\"\n"
                     "declare i32 @air.thread_position_in_threadgroup.x()\n"
                     "declare i32 @air.threadgroup_position_in_grid.x()\n"
                     "declare i32 @air.atomic.global.add.s.i32(ptr, i32, i32, i32, i1)\n";
  // The index keeps global names unique: k = 2 yields @tg2, @helper2 and @k2. With zero kernels
  // only the header and the attribute group remain.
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
    // For thread position 3 the kernel adds a[3] and b[3], stores the sum in slot 3 of its
    // threadgroup array, reloads it and writes c[3]. The position is read both here and in the
    // helper, so a pass must supply it to caller and callee.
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
  // One group serves every kernel. It may follow its uses because the IR parser resolves attribute
  // group numbers afterwards.
  text += "attributes #0 = { \"metal.kernel\" \"target-features\"=\"+air2_7,+metal3_2\" }\n";
  return text;
}

/// Runs \p steps on a fresh clone of \p text's module per iteration, with
/// fresh analysis managers; cloning and clean-up are not timed.
template <typename Steps> void runOnClones(benchmark::State &state, const std::string &text, Steps steps) {
  // Declared before the module so that it is destroyed after it.
  llvm::LLVMContext context;
  std::unique_ptr<llvm::Module> original = parse(context, text);
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<llvm::Module> module = llvm::CloneModule(*original);
    // New managers per iteration keep results cached for an earlier clone from being reused. The
    // declaration order matters: destruction runs in reverse, module manager first, and the outer
    // managers refer to the inner ones.
    llvm::LoopAnalysisManager loops;
    llvm::FunctionAnalysisManager functions;
    llvm::CGSCCAnalysisManager sccs;
    llvm::ModuleAnalysisManager modules;
    llvm::PassBuilder builder;
    builder.registerModuleAnalyses(modules);
    builder.registerCGSCCAnalyses(sccs);
    builder.registerFunctionAnalyses(functions);
    builder.registerLoopAnalyses(loops);
    // Links the four managers, so a module pass can reach function, SCC and loop analyses.
    builder.crossRegisterProxies(loops, functions, sccs, modules);
    state.ResumeTiming();
    steps(*module, modules);
    benchmark::DoNotOptimize(module.get());
    state.PauseTiming();
    // Frees the clone while the timer is paused; left to the end of the scope, its destruction
    // would be timed.
    module.reset();
    state.ResumeTiming();
  }
}

} // namespace xelrt_bench

#endif
