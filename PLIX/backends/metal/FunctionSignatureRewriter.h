//===- PLIX/backends/metal/FunctionSignatureRewriter.h - Change signatures module-wide -*- C++ -*-===//
//
// The base of the rewriters that change function signatures: a subclass
// picks the functions and rebuilds one function and one call; the driver
// builds the replacements, rewrites the calls between them and retires the
// old functions.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_BACKENDS_METAL_FUNCTIONSIGNATUREREWRITER_H
#define XELRT_PLIX_BACKENDS_METAL_FUNCTIONSIGNATUREREWRITER_H

#include "runtime/Export.h"

#include "llvm/ADT/DenseSet.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/Analysis/LazyCallGraph.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/PassManager.h"

namespace Q::PLIX {

class XELRT_API FunctionSignatureRewriter {
public:
  FunctionSignatureRewriter(llvm::Module &module, llvm::ModuleAnalysisManager &analyses);
  virtual ~FunctionSignatureRewriter();

  /// The function that replaces \p old: a new one, or \p old when it stays.
  virtual llvm::Function *rewriteFunction(llvm::Function &old) = 0;
  /// The value replacing \p call, whose callee became \p callee, inside
  /// \p caller: a new call not yet inserted, or \p call when it stays.
  virtual llvm::Value *rewriteCall(llvm::CallInst &call, llvm::Function &callee, llvm::Function &caller) = 0;
  /// Fills the set of functions to rewrite; returns whether it is non-empty.
  virtual bool collectFunctions() = 0;

  /// Rewrites the collected functions and the calls between them, retires
  /// the old functions and clears the module analysis manager.
  void rewriteCallsToFunctions();

protected:
  /// Adds \p function once, keeping the order of first addition.
  bool addFunction(llvm::Function &function) {
    if (!Functions.insert(&function).second)
      return false;
    Ordered.push_back(&function);
    return true;
  }

  llvm::Module &M;
  llvm::ModuleAnalysisManager &Analyses;
  llvm::LazyCallGraph *CallGraph;
  llvm::DenseSet<llvm::Function *> Functions;
  llvm::SmallVector<llvm::Function *, 0> Ordered;
};

/// The callee of \p call when its function type is the call's, else null.
inline llvm::Function *directCallee(const llvm::CallBase &call) {
  auto *callee = llvm::dyn_cast<llvm::Function>(call.getCalledOperand());
  return callee && callee->getFunctionType() == call.getFunctionType() ? callee : nullptr;
}

/// The function \p call calls: its callee when the types agree, else the
/// called operand with pointer casts stripped, if that is a function.
XELRT_API llvm::Function *calledFunction(const llvm::CallInst &call);

} // namespace Q::PLIX

#endif
