//===- PLIX/backends/metal/FunctionSignatureRewriter.cpp - Change signatures module-wide ===//
#include "PLIX/backends/metal/FunctionSignatureRewriter.h"

#include "llvm/ADT/MapVector.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/InstIterator.h"

using namespace llvm;

namespace Q::PLIX {

// Changes function signatures across a module in three stages: build all replacements, rewrite the
// calls inside them, then retire the old functions. The constructor builds the lazy call graph's
// reference SCCs up front, so the graph is populated before a subclass uses it. The subclass must
// collect its functions through addFunction before rewriteCallsToFunctions runs.
FunctionSignatureRewriter::FunctionSignatureRewriter(Module &module, ModuleAnalysisManager &analyses)
    : M(module), Analyses(analyses), CallGraph(&analyses.getResult<LazyCallGraphAnalysis>(module)) {
  CallGraph->buildRefSCCs();
}

FunctionSignatureRewriter::~FunctionSignatureRewriter() = default;

Function *calledFunction(const CallInst &call) {
  if (Function *callee = directCallee(call))
    return callee;
  return dyn_cast<Function>(call.getCalledOperand()->stripPointerCasts());
}

void FunctionSignatureRewriter::rewriteCallsToFunctions() {
  // A map in insertion order: retiring in a fixed order keeps the output
  // deterministic.
  MapVector<Function *, Function *> replacements;
  // Every replacement exists before the first call is touched, so calls between collected
  // functions, even recursive ones, find their new callee.
  for (Function *old : Ordered)
    replacements.insert({old, rewriteFunction(*old)});

  for (Function *old : Ordered) {
    Function *caller = replacements.lookup(old);
    SmallVector<CallInst *, 16> calls;
    for (Instruction &inst : instructions(*caller))
      if (auto *call = dyn_cast<CallInst>(&inst))
        if (Function *callee = calledFunction(*call); callee && Functions.contains(callee))
          calls.push_back(call);
    for (CallInst *call : calls) {
      Function *callee = replacements.lookup(calledFunction(*call));
      Value *result = rewriteCall(*call, *callee, *caller);
      if (result == call)
        continue;
      IRBuilder<> builder(call);
      builder.SetCurrentDebugLocation(call->getDebugLoc());
      if (auto *inst = dyn_cast<Instruction>(result))
        builder.Insert(inst);
      if (call->getType() == result->getType()) {
        call->replaceAllUsesWith(result);
      } else {
        // replaceAllUsesWith requires equal types, so uses are moved one by one when the return
        // type changed.
        while (!call->use_empty())
          call->use_begin()->set(result);
      }
      call->eraseFromParent();
    }
  }

  for (auto [old, replacement] : replacements) {
    if (old == replacement)
      continue;
    // Catches uses outside the rewritten calls; a function must have none left when it is erased.
    old->replaceAllUsesWith(replacement);
    replacement->takeName(old);
    old->eraseFromParent();
  }
  // Cached results, the one CallGraph points to among them, may refer to erased functions.
  Analyses.clear();
}

} // namespace Q::PLIX
