//===- bench/LoweringBenchSupport.h - Timing a lowering of a kernel -*- C++ -*-===//
//
// What the lowering benchmarks share: one single-threaded context with the
// compiler's dialects and the peers' dialects loaded, and the timing of a
// lowering on a fresh copy of a parsed kernel, parsing and copying untimed.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_BENCH_LOWERINGBENCHSUPPORT_H
#define XELRT_BENCH_LOWERINGBENCHSUPPORT_H

#include "platform/plix/Registration.h"

#include "mlir/Dialect/LLVMIR/LLVMDialect.h"
#include "mlir/IR/BuiltinOps.h"
#include "mlir/IR/DialectRegistry.h"
#include "mlir/IR/MLIRContext.h"
#include "mlir/Parser/Parser.h"

#include <benchmark/benchmark.h>

#include <string>

namespace Q::PLIX::bench {

/// The context of the benchmark program, with the compiler's dialects, the
/// LLVM dialect and \p Dialects loaded; created on first use.
template <typename... Dialects> mlir::MLIRContext &loweringContext() {
  static mlir::MLIRContext *const Context = [] {
    mlir::DialectRegistry registry;
    registerCompilerDialects(registry);
    registry.insert<mlir::LLVM::LLVMDialect, Dialects...>();
    auto *context = new mlir::MLIRContext(registry);
    context->loadAllAvailableDialects();
    context->disableMultithreading();
    return context;
  }();
  return *Context;
}

/// Times \p lower on a fresh copy of \p kernel per iteration; state.range(0)
/// operations per kernel.
template <typename Lower>
void timeLowering(benchmark::State &state, mlir::MLIRContext &context, const std::string &kernel, Lower lower) {
  mlir::OwningOpRef<mlir::ModuleOp> original = mlir::parseSourceString<mlir::ModuleOp>(kernel, &context);
  if (!original) {
    state.SkipWithError("the kernel does not parse");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    mlir::OwningOpRef<mlir::ModuleOp> module = original->clone();
    state.ResumeTiming();
    if (mlir::failed(lower(*module))) {
      state.SkipWithError("lowering failed");
      return;
    }
    state.PauseTiming();
    module = nullptr;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

} // namespace Q::PLIX::bench

#endif
