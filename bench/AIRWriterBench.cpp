// The AIR bitcode writer beside LLVM 22's own bitcode writer on the same
// modules: globals and declarations (about 1k, 10k and 100k values), and
// llvm-stress function bodies of about 1k, 10k and 100k instructions after
// PointerRewriter, as the Metal pipeline hands them over. The AIR writer
// includes the pointer element-type inference; "Inference" times it alone.
// Run them interleaved, e.g. with
//   bench-air-writer --benchmark_enable_random_interleaving=true --benchmark_repetitions=5
// The "bytes" counter compares output sizes, "peak_heap" the most heap a
// write held at once beyond what was live before it (bodies only).

#include "PLIX/air/AIRBitcodeWriter.h"
#include "PLIX/backends/PointerElementTypes.h"
#include "PLIX/backends/PointerRewriter.h"

#include "llvm/Bitcode/BitcodeWriter.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/DerivedTypes.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/LLVMContext.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/PassManager.h"
#include "llvm/IRReader/IRReader.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Program.h"
#include "llvm/Support/SourceMgr.h"
#include "llvm/Support/raw_ostream.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <string>

using namespace llvm;

namespace {

/// A Metal-shaped module of about `values` values (seven per step): tables with initialisers that
/// point at each other, threadgroup arrays and declarations.
std::unique_ptr<Module> makeModule(LLVMContext &context, unsigned values) {
  auto module = std::make_unique<Module>("bench", context);
  module->setTargetTriple(Triple("air64-apple-macosx15.0.0"));
  module->setDataLayout("e-p:64:64:64-i64:64:64-n8:16:32");
  Type *i32 = Type::getInt32Ty(context), *f32 = Type::getFloatTy(context);
  Type *device = PointerType::get(context, 1);
  StructType *entry = StructType::create(context, {i32, f32, PointerType::get(context, 0)}, "entry");
  GlobalVariable *previous = nullptr;
  for (unsigned index = 0; index * 7 < values; ++index) {
    std::string suffix = std::to_string(index);
    ArrayType *tableType = ArrayType::get(entry, 2);
    Constant *next =
        previous ? static_cast<Constant *>(previous) : ConstantPointerNull::get(PointerType::get(context, 0));
    Constant *element =
        ConstantStruct::get(entry, {ConstantInt::get(i32, index), ConstantFP::get(f32, index * 0.5), next});
    previous = new GlobalVariable(*module, tableType, true, GlobalValue::InternalLinkage,
                                  ConstantArray::get(tableType, {element, element}), "table" + suffix);
    new GlobalVariable(*module, ArrayType::get(f32, 64), false, GlobalValue::InternalLinkage,
                       UndefValue::get(ArrayType::get(f32, 64)), "shared" + suffix, nullptr,
                       GlobalValue::NotThreadLocal, 3);
    Function::Create(FunctionType::get(f32, {device, i32, f32}, false), GlobalValue::ExternalLinkage, "air.op" + suffix,
                     *module);
  }
  return module;
}

template <bool AIR> void writeModule(benchmark::State &state) {
  LLVMContext context;
  std::unique_ptr<Module> module = makeModule(context, state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string buffer;
    raw_string_ostream out(buffer);
    if constexpr (AIR) {
      if (Error error = Q::PLIX::WriteAIRBitcodeToFile(*module, out)) {
        state.SkipWithError(toString(std::move(error)).c_str());
        return;
      }
    } else {
      WriteBitcodeToFile(*module, out);
    }
    bytes = buffer.size();
    benchmark::DoNotOptimize(buffer.data());
  }
  state.counters["bytes"] = bytes;
}

// Heap accounting for the peak_heap counter: the process's malloc family
// forwards to glibc's and counts live bytes. Left out under sanitizers,
// which bring their own allocator.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define XELRT_BENCH_HEAP 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define XELRT_BENCH_HEAP 0
#endif
#endif
#ifndef XELRT_BENCH_HEAP
#define XELRT_BENCH_HEAP 1
#endif

std::atomic<size_t> liveHeap{0}, peakHeap{0};

#if XELRT_BENCH_HEAP
void noteAllocated(void *pointer) {
  if (!pointer)
    return;
  size_t live =
      liveHeap.fetch_add(malloc_usable_size(pointer), std::memory_order_relaxed) + malloc_usable_size(pointer);
  size_t peak = peakHeap.load(std::memory_order_relaxed);
  while (live > peak && !peakHeap.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}
void noteFreed(void *pointer) {
  if (pointer)
    liveHeap.fetch_sub(malloc_usable_size(pointer), std::memory_order_relaxed);
}
#endif

/// The most heap held at once while `work` ran, beyond what was live before.
template <typename Work> size_t peakHeapOf(Work &&work) {
  size_t before = liveHeap.load();
  peakHeap.store(before);
  work();
  return peakHeap.load() - before;
}

/// An llvm-stress module of about `instructions` instructions, made ready for
/// the AIR writer as the Metal pipeline makes it: AIR triple, internal
/// functions, PointerRewriter run.
std::unique_ptr<Module> makeStressModule(LLVMContext &context, unsigned instructions) {
  SmallString<128> path;
  if (sys::fs::createTemporaryFile("air-bench", "ll", path))
    return nullptr;
  std::string size = "-size=" + std::to_string(instructions);
  StringRef arguments[] = {"llvm-stress-22", "-seed=11", size, "-o", path};
  int status = sys::ExecuteAndWait("/usr/lib/llvm-22/bin/llvm-stress", arguments);
  SMDiagnostic diagnostic;
  std::unique_ptr<Module> module = status == 0 ? parseIRFile(path, diagnostic, context) : nullptr;
  sys::fs::remove(path);
  if (!module)
    return nullptr;
  module->setTargetTriple(Triple("air64-apple-macosx15.0.0"));
  for (Function &function : *module)
    if (!function.isDeclaration())
      function.setLinkage(GlobalValue::InternalLinkage);
  // The pass asks for no analysis.
  ModuleAnalysisManager modules;
  Q::PLIX::PointerRewriter().run(*module, modules);
  return module;
}

/// One module per size for the whole run, built on first use.
const Module *stressModule(unsigned instructions) {
  static LLVMContext context;
  static std::map<unsigned, std::unique_ptr<Module>> modules;
  std::unique_ptr<Module> &module = modules[instructions];
  if (!module)
    module = makeStressModule(context, instructions);
  return module.get();
}

enum class Writer { AIR, LLVM, Inference };

template <Writer Which> void writeBodies(benchmark::State &state) {
  const Module *module = stressModule(state.range(0));
  if (!module) {
    state.SkipWithError("llvm-stress failed");
    return;
  }
  size_t bytes = 0, peak = 0;
  for (auto _ : state) {
    std::string buffer;
    raw_string_ostream out(buffer);
    peak = std::max(peak, peakHeapOf([&] {
                      if constexpr (Which == Writer::AIR) {
                        if (Error error = Q::PLIX::WriteAIRBitcodeToFile(*module, out))
                          state.SkipWithError(toString(std::move(error)).c_str());
                      } else if constexpr (Which == Writer::LLVM) {
                        WriteBitcodeToFile(*module, out);
                      } else {
                        Q::PLIX::PointerElementTypeMap map = Q::PLIX::inferPointerElementTypes(*module);
                        benchmark::DoNotOptimize(map.size());
                      }
                    }));
    bytes = buffer.size();
    benchmark::DoNotOptimize(buffer.data());
  }
  state.counters["bytes"] = bytes;
  state.counters["instructions"] = module->getInstructionCount();
  if (XELRT_BENCH_HEAP)
    state.counters["peak_heap"] = peak;
}

BENCHMARK_TEMPLATE(writeBodies, Writer::AIR)
    ->Name("AIRWriterBodies")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(writeBodies, Writer::LLVM)
    ->Name("LLVMWriterBodies")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(writeBodies, Writer::Inference)
    ->Name("InferenceBodies")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_TEMPLATE(writeModule, true)
    ->Name("AIRWriter")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(writeModule, false)
    ->Name("LLVMWriter")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);

} // namespace

#if XELRT_BENCH_HEAP
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

void *malloc(size_t size) {
  void *pointer = __libc_malloc(size);
  noteAllocated(pointer);
  return pointer;
}
void *calloc(size_t count, size_t size) {
  void *pointer = __libc_calloc(count, size);
  noteAllocated(pointer);
  return pointer;
}
void *realloc(void *old, size_t size) {
  noteFreed(old);
  void *pointer = __libc_realloc(old, size);
  noteAllocated(pointer ? pointer : (size ? old : nullptr));
  return pointer;
}
void *memalign(size_t alignment, size_t size) {
  void *pointer = __libc_memalign(alignment, size);
  noteAllocated(pointer);
  return pointer;
}
void *aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void **result, size_t alignment, size_t size) {
  *result = memalign(alignment, size);
  return *result ? 0 : ENOMEM;
}
void free(void *pointer) {
  noteFreed(pointer);
  __libc_free(pointer);
}
}
#endif

BENCHMARK_MAIN();
