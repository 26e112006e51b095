//===- bench/MetalBackendBench.cpp - Metal back end emission and pipeline ===//
//
// emitObject with a stand-in for Apple's compiler beside its floor:
// writing the same AIR bytes to a file and running the stand-in alone. The
// back end's own cost is the difference (temporary files, log, reading the
// library back). And the seven-pass pipeline on modules of 16, 128 and
// 1024 kernels (as the AIR pass benchmark builds them), whose ratios show
// whether it stays linear.
//
//===----------------------------------------------------------------------===//
#include "AIRBenchSupport.h"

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
using xelrt_bench::genericKernelModule;
using xelrt_bench::parse;
using xelrt_bench::runOnClones;

namespace {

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
  std::unique_ptr<Module> module = parse(context, genericKernelModule(16, "air64-apple-macosx15.0.0"));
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
  std::unique_ptr<Module> module = parse(context, genericKernelModule(16, "air64-apple-macosx15.0.0"));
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
  const Q::PLIX::TargetBackend &metal = *Q::PLIX::getTargetBackendRegistry()[1];
  runOnClones(state, genericKernelModule(static_cast<unsigned>(state.range(0)), "air64-apple-macosx15.0.0"),
              [&](Module &module, ModuleAnalysisManager &analyses) {
                // Filling the pass manager takes microseconds beside its run.
                ModulePassManager passes;
                metal.addModulePasses(passes);
                passes.run(module, analyses);
              });
}
BENCHMARK(BM_MetalPipeline)->Arg(16)->Arg(128)->Arg(1024)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
