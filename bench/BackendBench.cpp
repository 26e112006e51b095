//===- bench/BackendBench.cpp - Host object emission ----------------------===//
//
// The host back end's emitObject (code generation straight into the counted
// buffer stream) beside its floor, LLVM emitting the same module into a plain
// in-memory stream, and beside llc-22 compiling the same module as bitcode.
// Every in-process run generates code for a fresh clone of one module; the
// clone is not timed.
//
//===----------------------------------------------------------------------===//
#include "PLIX/backends/CodeGenRequest.h"
#include "PLIX/backends/TargetBackend.h"

#include "mlir/IR/Location.h"
#include "mlir/IR/MLIRContext.h"

#include "llvm/ADT/SmallString.h"
#include "llvm/Bitcode/BitcodeWriter.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/LegacyPassManager.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/Verifier.h"
#include "llvm/MC/TargetRegistry.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Program.h"
#include "llvm/Support/TargetSelect.h"
#include "llvm/Support/raw_ostream.h"
#include "llvm/Target/TargetMachine.h"
#include "llvm/TargetParser/Triple.h"
#include "llvm/Transforms/Utils/Cloning.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <unistd.h>

using namespace Q;
using namespace Q::PLIX;

namespace {

// Compares three ways of turning one generated module into an object file: through the registered
// back end, straight into a memory buffer, and by running llc as a child process. A single
// Workload, built on first use, holds the module, the target machine and the back end. Both
// in-process cases end in Workload::generate, so their difference is what the back end adds around
// the same passes. Each case also reports the object size, which shows whether the outputs are
// comparable.
constexpr const char *Triple = "x86_64-unknown-linux-gnu";
constexpr int FunctionCount = 80;

/// One module shared by every benchmark: FunctionCount functions, each a
/// loop over a small polynomial that calls the previous function.
struct Workload {
  // Declared before the module, which is built in this context and must not outlive it.
  llvm::LLVMContext context;
  std::unique_ptr<llvm::TargetMachine> machine;
  std::unique_ptr<llvm::Module> module;
  TargetBackend *host = nullptr;
  TargetBackendOptions options;
  mlir::MLIRContext mlirContext;

  Workload() {
    // Target lookup finds only registered targets, and emitting an object also needs the target's
    // asm printer, so both calls come before the lookup.
    llvm::InitializeNativeTarget();
    llvm::InitializeNativeTargetAsmPrinter();
    llvm::Triple triple(Triple);
    std::string error;
    const llvm::Target *target = llvm::TargetRegistry::lookupTarget(triple, error);
    if (!target) {
      llvm::errs() << error << "\n";
      std::abort();
    }
    // CPU, relocation model and optimization level correspond to the flags given to llc further
    // down; change them together or the comparison no longer holds.
    machine.reset(target->createTargetMachine(triple, "x86-64", "", llvm::TargetOptions(), llvm::Reloc::PIC_,
                                              std::nullopt, llvm::CodeGenOptLevel::Default));
    // Takes the first registry entry that returns a back end for the triple.
    for (const auto &entry : getTargetBackendRegistry())
      if ((host = entry->getBackendFor(triple)))
        break;
    options.triple = Triple;
    options.optLevel = 2;
    buildModule();
  }

  // Needs the target machine, whose triple and data layout the module takes over so that code
  // generation agrees with the IR.
  void buildModule() {
    module = std::make_unique<llvm::Module>("bench", context);
    module->setTargetTriple(machine->getTargetTriple());
    module->setDataLayout(machine->createDataLayout());
    llvm::Type *i64 = llvm::Type::getInt64Ty(context);
    auto *type = llvm::FunctionType::get(i64, {i64, i64}, false);
    llvm::Function *previous = nullptr;
    for (int k = 0; k < FunctionCount; ++k) {
      auto *f = llvm::Function::Create(type, llvm::Function::ExternalLinkage, "kernel_" + llvm::Twine(k), *module);
      auto *entry = llvm::BasicBlock::Create(context, "entry", f);
      auto *loop = llvm::BasicBlock::Create(context, "loop", f);
      auto *done = llvm::BasicBlock::Create(context, "done", f);
      llvm::IRBuilder<> b(entry);
      b.CreateBr(loop);
      b.SetInsertPoint(loop);
      llvm::PHINode *i = b.CreatePHI(i64, 2);
      llvm::PHINode *acc = b.CreatePHI(i64, 2);
      // The constant k + 1 makes each function's body differ. For kernel_0(2, 5), the first pass
      // has x = 0 * 5 + 1 = 1 and acc = 5, so poly = 3 + (1 ^ 0) = 4 and next = 9. The second has
      // x = 6, poly = 108 + 6 = 114 and next = 123, which is returned.
      llvm::Value *x = b.CreateAdd(b.CreateMul(i, f->getArg(1)), b.getInt64(k + 1));
      llvm::Value *poly =
          b.CreateAdd(b.CreateMul(b.CreateMul(x, x), b.getInt64(3)), b.CreateXor(x, b.CreateLShr(acc, b.getInt64(7))));
      llvm::Value *next = b.CreateAdd(acc, poly);
      // kernel_0 has nothing to call; each later function calls its predecessor once per pass, so
      // the code generator also has calls inside loops to handle.
      if (previous)
        next = b.CreateAdd(next, b.CreateCall(previous, {i, x}));
      llvm::Value *step = b.CreateAdd(i, b.getInt64(1));
      // The incoming values are filled in only now because step and next did not exist when the
      // phi nodes were created.
      i->addIncoming(b.getInt64(0), entry);
      acc->addIncoming(f->getArg(1), entry);
      i->addIncoming(step, loop);
      acc->addIncoming(next, loop);
      // The test comes after the body, so the loop runs at least once even when the first argument
      // is zero or negative.
      b.CreateCondBr(b.CreateICmpSLT(step, f->getArg(0)), loop, done);
      b.SetInsertPoint(done);
      b.CreateRet(next);
      previous = f;
    }
    // verifyModule returns true when the module is broken.
    if (llvm::verifyModule(*module, &llvm::errs()))
      std::abort();
  }

  /// LLVM's code generation of \p m into \p out, as a compiler's emitCode does.
  void generate(llvm::Module &m, llvm::raw_pwrite_stream &out) {
    // The passes are bound to the output stream, so each call builds its own pass manager.
    // addPassesToEmitFile returns true when the target cannot emit the requested file type.
    llvm::legacy::PassManager passes;
    if (machine->addPassesToEmitFile(passes, out, nullptr, llvm::CodeGenFileType::ObjectFile))
      std::abort();
    passes.run(m);
  }
};

Workload &workload() {
  // Built on the first call, which each benchmark makes before its timed loop, and never deleted,
  // so no LLVM state is torn down at exit.
  static Workload *W = new Workload();
  return *W;
}

void BM_EmitObjectThroughBackend(benchmark::State &state) {
  Workload &w = workload();
  // The file type argument is ignored, since generate always emits an object.
  auto emitCode = [&](llvm::Module &m, BinaryBufferOStream &out, llvm::CodeGenFileType) {
    w.generate(m, out);
    return Result<void>::success();
  };
  size_t bytes = 0;
  // Notes the size of the finished object and hands the buffer back unchanged.
  auto onObject = [&](BinaryBufferRef &&object, llvm::StringRef) -> Result<BinaryBufferRef> {
    bytes = object->size();
    return std::move(object);
  };
  CodeGenRequest request(&w.options, w.machine.get(), mlir::UnknownLoc::get(&w.mlirContext), 0);
  request.emitCode = emitCode;
  request.onObject = onObject;
  for (auto _ : state) {
    state.PauseTiming();
    // Code generation changes the IR it runs on, so reusing one module would give later iterations
    // different input.
    std::unique_ptr<llvm::Module> copy = llvm::CloneModule(*w.module);
    state.ResumeTiming();
    Result<BinaryBufferRef> object = w.host->emitObject(*copy, request);
    if (!object)
      state.SkipWithError(object.errorText());
    benchmark::DoNotOptimize(object);
  }
  state.counters["object_bytes"] = double(bytes);
}

void BM_EmitIntoPlainMemoryStream(benchmark::State &state) {
  Workload &w = workload();
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<llvm::Module> copy = llvm::CloneModule(*w.module);
    state.ResumeTiming();
    // Starts empty in each iteration, so the cost of growing the buffer is part of the
    // measurement. raw_svector_ostream does not buffer, so the size is right without a flush.
    llvm::SmallVector<char, 0> buffer;
    llvm::raw_svector_ostream out(buffer);
    w.generate(*copy, out);
    bytes = buffer.size();
    benchmark::DoNotOptimize(buffer.data());
  }
  state.counters["object_bytes"] = double(bytes);
}

/// llc-22 on the same module, written once as bitcode: a separate process
/// that also starts up and reads the bitcode, so it is a peer, not a floor.
void BM_Llc22SameModule(benchmark::State &state) {
  Workload &w = workload();
  llvm::SmallString<128> input, output;
  int fd;
  if (llvm::sys::fs::createTemporaryFile("backend-bench", "bc", fd, input)) {
    state.SkipWithError("cannot create the bitcode file");
    return;
  }
  {
    // The scope closes the stream, which flushes the bitcode to disk before llc opens the file.
    llvm::raw_fd_ostream out(fd, /*shouldClose=*/true);
    llvm::WriteBitcodeToFile(*w.module, out);
  }
  if (llvm::sys::fs::createTemporaryFile("backend-bench", "o", fd, output)) {
    // The input file already exists at this point, so it is removed before leaving.
    llvm::sys::fs::remove(input);
    state.SkipWithError("cannot create the object file");
    return;
  }
  ::close(fd);
  const char *llc = "/usr/lib/llvm-22/bin/llc";
  llvm::StringRef args[] = {llc, "-O2", "-mcpu=x86-64", "-relocation-model=pic", "-filetype=obj", input, "-o", output};
  for (auto _ : state) {
    std::string error;
    // A nonzero result covers both a failing exit code and a process that could not be started;
    // error holds text mainly in the latter case. Breaking out still reaches the removal of both
    // files.
    if (llvm::sys::ExecuteAndWait(llc, args, std::nullopt, {}, 0, 0, &error) != 0) {
      state.SkipWithError(("llc-22 failed: " + error).c_str());
      break;
    }
  }
  // Measured once after the loop, since each run overwrites the same output file.
  uint64_t size = 0;
  llvm::sys::fs::file_size(output, size);
  state.counters["object_bytes"] = double(size);
  llvm::sys::fs::remove(input);
  llvm::sys::fs::remove(output);
}

} // namespace

BENCHMARK(BM_EmitObjectThroughBackend)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmitIntoPlainMemoryStream)->Unit(benchmark::kMillisecond)->UseRealTime();
// The work happens in a child process, so this process's CPU time would miss it and wall time is
// needed.
BENCHMARK(BM_Llc22SameModule)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
