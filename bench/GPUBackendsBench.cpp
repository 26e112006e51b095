//===- bench/GPUBackendsBench.cpp - NVPTX and AMDGPU back ends beside their floors ===//
//
// - NVPTX emitObject (PTX from LLVM's code generator, a cubin from ptxas
//   through the CUDA compilation device) beside the same PTX emission done
//   in process and ptxas run directly on it with the same arguments (goal:
//   at most 1.05 times the floor plus 2 ms).
// - AMDGPU linkDeviceLibraries against a generated ocml of 5,000 functions
//   beside reading that bitcode and LLVM's own Linker::linkModules with
//   only-needed linking and internalising (goal: at most 1.15 times), and
//   with a module that needs no library (goal: under 50 microseconds).
//
// The generated ocml is mounted at /opt/rocm in a private mount namespace,
// as the tests do; where namespaces are refused the AMDGPU figures are
// skipped with the reason.
//
//===----------------------------------------------------------------------===//
#include "PLIX/backends/CodeGenRequest.h"
#include "test/backends/MountNamespace.h"
#include "test/backends/SampleKernels.h"
#include "test/backends/TestCompiler.h"
#include "test/backends/TestSupport.h"

#include "mlir/IR/Location.h"

#include "llvm/AsmParser/Parser.h"
#include "llvm/Bitcode/BitcodeWriter.h"
#include "llvm/IR/LegacyPassManager.h"
#include "llvm/IRReader/IRReader.h"
#include "llvm/Linker/Linker.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/SourceMgr.h"
#include "llvm/Support/raw_ostream.h"
#include "llvm/Transforms/IPO/Internalize.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

namespace {

using namespace Q;
using namespace Q::PLIX;
using namespace Q::PLIX::testing;

constexpr const char *Ptxas = "/usr/local/cuda/bin/ptxas";

std::unique_ptr<TestCompiler> compilerOrSkip(benchmark::State &state, llvm::StringRef triple, llvm::StringRef cpu) {
  Result<std::unique_ptr<TestCompiler>> compiler = TestCompiler::create(triple, cpu);
  if (!compiler) {
    state.SkipWithError(compiler.errorText());
    return nullptr;
  }
  return compiler.takeValue();
}

std::unique_ptr<llvm::Module> parse(TestCompiler &compiler, llvm::StringRef text) {
  llvm::SMDiagnostic error;
  std::unique_ptr<llvm::Module> module = llvm::parseAssemblyString(text, error, compiler.context());
  if (module) {
    module->setTargetTriple(compiler.targetMachine().getTargetTriple());
    module->setDataLayout(compiler.targetMachine().createDataLayout());
  }
  return module;
}

void BM_NVPTXEmitObject(benchmark::State &state) {
  if (::access(Ptxas, X_OK) != 0)
    return state.SkipWithError("no ptxas at /usr/local/cuda/bin/ptxas");
  ::setenv("VORLANT_NVPTX_COMPILER_PATH", Ptxas, 1);
  auto compiler = compilerOrSkip(state, "nvptx64-nvidia-cuda", "sm_80");
  if (!compiler)
    return;
  mlir::Location location = mlir::UnknownLoc::get(&compiler->mlirContext());
  for (auto _ : state) {
    auto module = parse(*compiler, NVPTXSaxpyKernel);
    Result<BinaryBufferRef> cubin = compiler->backend().emitObject(*module, compiler->makeRequest(location, 0, {}));
    if (!cubin)
      return state.SkipWithError(cubin.errorText());
    benchmark::DoNotOptimize(cubin->get());
  }
}
BENCHMARK(BM_NVPTXEmitObject)->Unit(benchmark::kMillisecond)->Iterations(40);

/// The floor: the same PTX emission in process, then ptxas on it directly.
void BM_PTXThenPtxasDirectly(benchmark::State &state) {
  if (::access(Ptxas, X_OK) != 0)
    return state.SkipWithError("no ptxas at /usr/local/cuda/bin/ptxas");
  auto compiler = compilerOrSkip(state, "nvptx64-nvidia-cuda", "sm_80");
  if (!compiler)
    return;
  TempDirectory dir;
  std::string input = dir.file("kernel.ptx"), output = dir.file("kernel.cubin");
  for (auto _ : state) {
    auto module = parse(*compiler, NVPTXSaxpyKernel);
    llvm::SmallString<8192> ptx;
    llvm::raw_svector_ostream out(ptx);
    llvm::legacy::PassManager passes;
    const_cast<llvm::TargetMachine &>(compiler->targetMachine())
        .addPassesToEmitFile(passes, out, nullptr, llvm::CodeGenFileType::AssemblyFile);
    passes.run(*module);
    {
      std::error_code error;
      llvm::raw_fd_ostream file(input, error);
      file << ptx;
    }
    ChildResult ptxas = runProgram(Ptxas, {input, "-o", output, "--gpu-name=sm_80", "--opt-level=2"});
    if (ptxas.exitCode != 0)
      return state.SkipWithError(ptxas.output.c_str());
  }
}
BENCHMARK(BM_PTXThenPtxasDirectly)->Unit(benchmark::kMillisecond)->Iterations(40);

constexpr unsigned OcmlFunctions = 5000;

/// An ocml of OcmlFunctions functions reading control variables; the kernel
/// calls eight of them.
std::string generatedOcml() {
  std::string text = "target triple = \"amdgcn-amd-amdhsa\"\n"
                     "@__oclc_daz_opt = external addrspace(4) constant i8\n"
                     "@__oclc_finite_only_opt = external addrspace(4) constant i8\n";
  llvm::raw_string_ostream out(text);
  for (unsigned i = 0; i < OcmlFunctions; ++i) {
    out << "define float @__ocml_f" << i << "(float %x) {\n"
        << "  %d = load i8, ptr addrspace(4) @__oclc_" << (i % 2 ? "daz_opt" : "finite_only_opt") << "\n"
        << "  %c = icmp ne i8 %d, 0\n"
        << "  %m = fmul float %x, " << (i + 1) << ".0\n"
        << "  %a = fadd float %m, 0.5\n"
        << "  %r = select i1 %c, float %m, float %a\n";
    if (i % 100 != 0)
      out << "  %n = call float @__ocml_f" << (i - 1) << "(float %r)\n  ret float %n\n}\n";
    else
      out << "  ret float %r\n}\n";
  }
  return text;
}

std::string amdgpuKernel() {
  std::string text;
  llvm::raw_string_ostream out(text);
  for (unsigned i = 0; i < 8; ++i)
    out << "declare float @__ocml_f" << i * 600 + 3 << "(float)\n";
  out << "define amdgpu_kernel void @xelrt_chain(ptr addrspace(1) %p) {\n  %v0 = load float, ptr addrspace(1) %p\n";
  for (unsigned i = 0; i < 8; ++i)
    out << "  %v" << i + 1 << " = call float @__ocml_f" << i * 600 + 3 << "(float %v" << i << ")\n";
  out << "  store float %v8, ptr addrspace(1) %p\n  ret void\n}\n";
  return text;
}

/// The generated installation, mounted at /opt/rocm once per process.
const std::string &mountGeneratedOcml(TestCompiler &compiler) {
  static TempDirectory root;
  static std::string problem = [&]() -> std::string {
    if (!privateMountsRefusal().empty())
      return privateMountsRefusal();
    std::string bitcode = root.file("amdgcn/bitcode");
    llvm::sys::fs::create_directories(bitcode);
    llvm::SMDiagnostic error;
    std::unique_ptr<llvm::Module> ocml = llvm::parseAssemblyString(generatedOcml(), error, compiler.context());
    if (!ocml)
      return "the generated ocml does not parse: " + error.getMessage().str();
    ocml->setDataLayout(compiler.targetMachine().createDataLayout());
    std::error_code ec;
    llvm::raw_fd_ostream file(bitcode + "/ocml.bc", ec);
    if (ec)
      return ec.message();
    llvm::WriteBitcodeToFile(*ocml, file);
    file.close();
    return mountAt("/opt/rocm", root.path());
  }();
  return problem;
}

/// A gfx942 compiler with the generated ocml mounted; null (skipped) when
/// it cannot be.
std::unique_ptr<TestCompiler> compilerWithGeneratedOcml(benchmark::State &state) {
  auto compiler = compilerOrSkip(state, "amdgcn-amd-amdhsa", "gfx942");
  if (!compiler)
    return nullptr;
  if (const std::string &problem = mountGeneratedOcml(*compiler); !problem.empty()) {
    state.SkipWithError(problem.c_str());
    return nullptr;
  }
  return compiler;
}

void BM_LinkDeviceLibraries(benchmark::State &state) {
  auto compiler = compilerWithGeneratedOcml(state);
  if (!compiler)
    return;
  std::string kernel = amdgpuKernel();
  mlir::Location location = mlir::UnknownLoc::get(&compiler->mlirContext());
  for (auto _ : state) {
    auto module = parse(*compiler, kernel);
    Result<void> linked = compiler->backend().linkDeviceLibraries(location, *module, compiler->options());
    if (!linked)
      return state.SkipWithError(linked.errorText());
    benchmark::DoNotOptimize(module.get());
  }
}
BENCHMARK(BM_LinkDeviceLibraries)->Unit(benchmark::kMillisecond);

/// The peer: read the same bitcode and link it with LLVM's linker alone.
void BM_ParseAndLinkModules(benchmark::State &state) {
  auto compiler = compilerWithGeneratedOcml(state);
  if (!compiler)
    return;
  std::string kernel = amdgpuKernel();
  for (auto _ : state) {
    auto module = parse(*compiler, kernel);
    llvm::SMDiagnostic error;
    std::unique_ptr<llvm::Module> ocml =
        llvm::getLazyIRFileModule("/opt/rocm/amdgcn/bitcode/ocml.bc", error, compiler->context());
    if (!ocml)
      return state.SkipWithError(error.getMessage().str().c_str());
    bool failed =
        llvm::Linker::linkModules(*module, std::move(ocml), llvm::Linker::Flags::LinkOnlyNeeded,
                                  [](llvm::Module &linked, const llvm::StringSet<> &imported) {
                                    llvm::internalizeModule(linked, [&imported](const llvm::GlobalValue &value) {
                                      return !value.hasName() || !imported.count(value.getName());
                                    });
                                  });
    if (failed)
      return state.SkipWithError("linkModules failed");
    benchmark::DoNotOptimize(module.get());
  }
}
BENCHMARK(BM_ParseAndLinkModules)->Unit(benchmark::kMillisecond);

void BM_LinkDeviceLibrariesNothingNeeded(benchmark::State &state) {
  auto compiler = compilerOrSkip(state, "amdgcn-amd-amdhsa", "gfx942");
  if (!compiler)
    return;
  auto module = parse(*compiler, "define amdgpu_kernel void @k(ptr addrspace(1) %p) {\n"
                                 "  store float 0.0, ptr addrspace(1) %p\n  ret void\n}\n");
  mlir::Location location = mlir::UnknownLoc::get(&compiler->mlirContext());
  for (auto _ : state) {
    Result<void> linked = compiler->backend().linkDeviceLibraries(location, *module, compiler->options());
    if (!linked)
      return state.SkipWithError(linked.errorText());
  }
}
BENCHMARK(BM_LinkDeviceLibrariesNothingNeeded)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
  // Before any thread starts: a process with threads cannot enter a user
  // namespace.
  enterPrivateMountNamespace();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
