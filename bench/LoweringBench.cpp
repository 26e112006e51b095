//===- bench/LoweringBench.cpp - Lowering hooks per operation -------------===//
//
// The compiler asks the chosen lowering about every operation it lowers
// (hasCustomLowering, isBarrier, verifyOperation), through the registry's
// base pointers. Each hook is measured beside its floor, a bare compare of
// the operation's type identity, and beside the library's POP recognition by
// name-resolved identity. Goal: 10 ns or less per call, no allocation.
//
//===----------------------------------------------------------------------===//
#include "PLIX/lowering/POPOperations.h"
#include "PLIX/lowering/TargetLowering.h"

#include "mlir/Dialect/LLVMIR/LLVMDialect.h"
#include "mlir/IR/Builders.h"
#include "mlir/IR/BuiltinOps.h"
#include "mlir/IR/MLIRContext.h"

#include <benchmark/benchmark.h>

using namespace Q::PLIX;

namespace {

struct Fixture {
  Fixture() : builder(&context) {
    context.loadDialect<mlir::LLVM::LLVMDialect>();
    module = mlir::ModuleOp::create(builder.getUnknownLoc());
    builder.setInsertionPointToEnd(module->getBody());
    op = mlir::LLVM::ConstantOp::create(builder, builder.getUnknownLoc(), builder.getI32Type(),
                                        builder.getI32IntegerAttr(7));
  }
  mlir::MLIRContext context;
  mlir::OpBuilder builder;
  mlir::OwningOpRef<mlir::ModuleOp> module;
  mlir::Operation *op = nullptr;
};

Fixture &fixture() {
  static Fixture instance;
  return instance;
}

// Registry entries by index: 0 host, 2 Metal.
TargetLowering *lowering(int64_t index) { return getTargetLoweringRegistry()[size_t(index)].get(); }

void BM_BareTypeIDCompare(benchmark::State &state) {
  mlir::Operation *op = fixture().op;
  mlir::TypeID wanted = mlir::TypeID::get<mlir::ModuleOp>();
  for (auto _ : state) {
    benchmark::DoNotOptimize(op);
    bool match = op->getName().getTypeID() == wanted;
    benchmark::DoNotOptimize(match);
  }
}
BENCHMARK(BM_BareTypeIDCompare);

void BM_IsPOPOperation(benchmark::State &state) {
  mlir::Operation *op = fixture().op;
  for (auto _ : state) {
    benchmark::DoNotOptimize(op);
    bool match = isPOPOperation(op, POPOperation::Cast);
    benchmark::DoNotOptimize(match);
  }
}
BENCHMARK(BM_IsPOPOperation);

// One hook of the registry's entry state.range(0) on the operation.
template <auto Hook> void BM_Hook(benchmark::State &state) {
  mlir::Operation *op = fixture().op;
  TargetLowering *target = lowering(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(target);
    auto answer = (target->*Hook)(op);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK_TEMPLATE(BM_Hook, &TargetLowering::hasCustomLowering)->Name("BM_HasCustomLowering")->Arg(0)->Arg(2);
BENCHMARK_TEMPLATE(BM_Hook, &TargetLowering::isBarrier)->Name("BM_IsBarrier")->Arg(0)->Arg(2);
BENCHMARK_TEMPLATE(BM_Hook, &TargetLowering::verifyOperation)->Name("BM_VerifyOperation")->Arg(0)->Arg(2);

} // namespace

BENCHMARK_MAIN();
