//===- bench/MetalBackendBench.cpp - Metal back end emission and pipeline ===//
//
// emitObject with a stand-in for Apple's compiler beside its floor:
// writing the same AIR bytes to a file and running the stand-in alone. The
// back end's own cost is the difference (temporary files, log, reading the
// library back). And the seven-pass pipeline on modules of 16, 128 and
// 1024 kernels, whose ratios show whether it stays linear.
//
//===----------------------------------------------------------------------===//
#include "PLIX/backends/CodeGenRequest.h"
#include "PLIX/backends/TargetBackend.h"
#include "PLIX/backends/metal/MetalBackend.h"
#include "PLIX/backends/metal/MetalToolchain.h"

#include "mlir/IR/MLIRContext.h"

#include "llvm/AsmParser/Parser.h"
#include "llvm/Bitcode/BitcodeWriter.h"
#include "llvm/IR/Module.h"
#include "llvm/Passes/PassBuilder.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/SourceMgr.h"
#include "llvm/Support/raw_ostream.h"
#include "llvm/Transforms/Utils/Cloning.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

extern char **environ;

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

/// \p kernels kernels in the kernel compiler's form: generic pointer
/// arguments, a threadgroup variable, a helper that reads a thread position.
std::string kernelModule(unsigned kernels) {
  std::string text = "target triple = \"air64-apple-macosx15.0.0\"\n"
                     "declare i32 @air.thread_position_in_threadgroup.x()\n";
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
            "(ptr %a, ptr %b, ptr %c, i32 %n) \"metal.kernel\" {\n"
            "  %va = call float @helper" +
            n +
            "(ptr %a)\n"
            "  %x = call i32 @air.thread_position_in_threadgroup.x()\n"
            "  %i = zext i32 %x to i64\n"
            "  %pb = getelementptr float, ptr %b, i64 %i\n"
            "  %vb = load float, ptr %pb, align 4\n"
            "  %s = fadd float %va, %vb\n"
            "  %t = getelementptr [64 x float], ptr addrspace(3) @tg" +
            n +
            ", i64 0, i64 %i\n"
            "  store float %s, ptr addrspace(3) %t, align 4\n"
            "  %pc = getelementptr float, ptr %c, i64 %i\n"
            "  store float %s, ptr %pc, align 4\n"
            "  ret void\n}\n";
  }
  return text;
}

Error writeLLVMBitcode(const Module &module, raw_fd_ostream &out) {
  WriteBitcodeToFile(module, out);
  return Error::success();
}

struct StandIn {
  StandIn() {
    ::setenv("FAKE_METAL_OUTPUT", "metallib", 1);
    ::unsetenv("FAKE_METAL_ARGUMENTS");
    ::unsetenv("FAKE_METAL_COPY_AIR");
  }
  Q::PLIX::ScopedMetalToolchainOverride Override{XELRT_FAKE_METAL_TOOLCHAIN, std::chrono::seconds(60)};
};

void BM_EmitObjectWithStandIn(benchmark::State &state) {
  StandIn standIn;
  LLVMContext context;
  mlir::MLIRContext mlir;
  std::unique_ptr<Module> module = parse(context, kernelModule(16));
  Q::PLIX::TargetBackendOptions options;
  options.optLevel = 2;
  Q::PLIX::CodeGenRequest request(&options, nullptr, mlir::UnknownLoc::get(&mlir));
  for (auto _ : state) {
    Q::Result<Q::BinaryBufferRef> library = Q::PLIX::emitMetalLibrary(*module, request, writeLLVMBitcode);
    if (!library)
      state.SkipWithError(library.errorText());
    benchmark::DoNotOptimize(library);
  }
}
BENCHMARK(BM_EmitObjectWithStandIn)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The floor: the same AIR bytes written to a file, the stand-in run alone.
void BM_StandInFloor(benchmark::State &state) {
  StandIn standIn;
  LLVMContext context;
  std::unique_ptr<Module> module = parse(context, kernelModule(16));
  std::string air;
  {
    raw_string_ostream out(air);
    WriteBitcodeToFile(*module, out);
  }
  SmallString<128> airPath, libraryPath;
  sys::fs::createTemporaryFile("bench-floor", "air", airPath);
  sys::fs::createTemporaryFile("bench-floor", "metallib", libraryPath);
  std::vector<std::string> arguments = {
      "/usr/bin/xcrun", "-sdk", "macosx", "metal", "-O2", airPath.str().str(), "-o", libraryPath.str().str()};
  std::vector<char *> pointers;
  for (std::string &argument : arguments)
    pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  for (auto _ : state) {
    {
      std::error_code error;
      raw_fd_ostream out(airPath, error);
      out << air;
    }
    pid_t pid;
    if (::posix_spawn(&pid, XELRT_FAKE_METAL_TOOLCHAIN, nullptr, nullptr, pointers.data(), environ) != 0)
      state.SkipWithError("cannot start the stand-in");
    int status;
    ::waitpid(pid, &status, 0);
  }
  sys::fs::remove(airPath);
  sys::fs::remove(libraryPath);
}
BENCHMARK(BM_StandInFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MetalPipeline(benchmark::State &state) {
  LLVMContext context;
  std::unique_ptr<Module> original = parse(context, kernelModule(static_cast<unsigned>(state.range(0))));
  const Q::PLIX::TargetBackend &metal = *Q::PLIX::getTargetBackendRegistry()[1];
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
    ModulePassManager passes;
    metal.addModulePasses(passes);
    state.ResumeTiming();
    passes.run(*module, modules);
    benchmark::DoNotOptimize(module.get());
    state.PauseTiming();
    module.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MetalPipeline)->Arg(16)->Arg(128)->Arg(1024)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
