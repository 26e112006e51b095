//===- test/metal/PointerRewriterTest.cpp - Constant-expression nesting ---===//
//
// Nested and shared constant expressions, which textual IR spells out in full
// and so cannot hold at these sizes.
//
//===----------------------------------------------------------------------===//
#include "PassTestSupport.h"

#include "PLIX/backends/PointerRewriter.h"

#include "llvm/IR/Constants.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/Instructions.h"

using namespace llvm;
using namespace Q::PLIX;
using namespace Q::PLIX::testing;

namespace {

constexpr const char *ModuleText = R"(
target triple = "air64-apple-macosx15.0.0"
@g = global [4 x i8] zeroinitializer
define i64 @f() {
  ret i64 0
}
)";

struct Rewrite {
  LLVMContext context;
  std::unique_ptr<Module> module = parseModule(context, ModuleText);
  Function &function = *module->getFunction("f");
  Constant *global = module->getNamedGlobal("g");
  Type *i8 = Type::getInt8Ty(context);
  Type *i64 = Type::getInt64Ty(context);

  /// \p depth getelementptr expressions nested in one another around @g.
  Constant *gepChain(unsigned depth) {
    Constant *value = global;
    for (unsigned level = 0; level != depth; ++level)
      value = ConstantExpr::getGetElementPtr(i8, value, ConstantInt::get(i64, 1));
    return value;
  }

  void returnValue(Constant *value) { function.getEntryBlock().getTerminator()->setOperand(0, value); }

  void run() {
    ModuleAnalysisManager analyses;
    PointerRewriter().run(*module, analyses);
  }
};

TEST(PointerRewriterTest, ConvertsConstantExpressionsNestedToTheLimit) {
  Rewrite rewrite;
  rewrite.returnValue(
      ConstantExpr::getPtrToInt(rewrite.gepChain(PointerRewriter::MaxConstantExpressionDepth - 1), rewrite.i64));
  rewrite.run();
  EXPECT_EQ(verifierFindings(*rewrite.module), "");
  unsigned geps = 0;
  for (Instruction &instruction : rewrite.function.getEntryBlock()) {
    geps += isa<GetElementPtrInst>(instruction);
    for (Value *operand : instruction.operands())
      EXPECT_FALSE(isa<ConstantExpr>(operand)) << "left in " << instruction.getOpcodeName();
  }
  EXPECT_EQ(geps, PointerRewriter::MaxConstantExpressionDepth - 1);
}

TEST(PointerRewriterDeathTest, NestingOneLevelDeeperIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Rewrite rewrite;
  rewrite.returnValue(
      ConstantExpr::getPtrToInt(rewrite.gepChain(PointerRewriter::MaxConstantExpressionDepth), rewrite.i64));
  EXPECT_DEATH(rewrite.run(), "LLVM ERROR: PointerRewriter: compiler pointer constant-expression nesting "
                              "exceeded the expected depth\\. Please file a bug report\\.");
}

// Each level uses the one below twice: expanded per path it would be 2^40
// instructions, converted once per expression it is one per level.
TEST(PointerRewriterTest, SharedSubexpressionsAreConvertedOnce) {
  Rewrite rewrite;
  Constant *value = ConstantExpr::getPtrToInt(rewrite.global, rewrite.i64);
  for (unsigned level = 0; level != 40; ++level)
    value = ConstantExpr::getAdd(value, value);
  rewrite.returnValue(value);
  rewrite.run();
  EXPECT_EQ(verifierFindings(*rewrite.module), "");
  EXPECT_LE(countInstructions(rewrite.function), 80u);
}

// Sub-expressions shared across levels and branches in every pattern still
// stand before each of their users.
TEST(PointerRewriterTest, SharedSubexpressionsDominateEveryUser) {
  Rewrite rewrite;
  Constant *a = ConstantExpr::getPtrToInt(rewrite.global, rewrite.i64);
  Constant *b = ConstantExpr::getPtrToInt(rewrite.gepChain(1), rewrite.i64);
  for (unsigned level = 0; level != 12; ++level) {
    Constant *sum = ConstantExpr::getAdd(a, b);
    Constant *difference = ConstantExpr::getSub(b, sum);
    a = ConstantExpr::getXor(sum, level % 2 ? a : difference);
    b = difference;
  }
  rewrite.returnValue(ConstantExpr::getAdd(a, b));
  rewrite.run();
  EXPECT_EQ(verifierFindings(*rewrite.module), "");
}

// The limit counts the deepest path even when a shallower path reaches the
// shared part first.
TEST(PointerRewriterDeathTest, TheDeepestPathCountsAcrossSharing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Rewrite rewrite;
  Constant *shared =
      ConstantExpr::getPtrToInt(rewrite.gepChain(PointerRewriter::MaxConstantExpressionDepth - 2), rewrite.i64);
  Constant *deeper = ConstantExpr::getAdd(shared, ConstantInt::get(rewrite.i64, 1));
  // The shallow operand is visited first.
  rewrite.returnValue(ConstantExpr::getAdd(deeper, shared));
  EXPECT_DEATH(rewrite.run(), "nesting exceeded the expected depth");
}

} // namespace
