//===- PLIX/backends/metal/MetalVerifierPass.cpp - No wide floating point for Apple GPUs ===//
#include "PLIX/backends/metal/MetalVerifierPass.h"

#include "llvm/IR/DerivedTypes.h"
#include "llvm/IR/Module.h"
#include "llvm/Support/ErrorHandling.h"
#include "llvm/Support/raw_ostream.h"

using namespace llvm;

namespace Q::PLIX {

// Rejects modules that use floating-point types wider than 32 bits. This function searches a
// single type, going down through arrays, vectors and structs and treating other types as leaves.
// reportFirstFinding applies it to a function's return type, then its arguments, then its
// instructions, and stops at the first hit. The pass does this for each function and aborts only
// after the loop, so one run names all offending functions.
Type *findUnsupportedType(Type *type) {
  // The width is in bits: half (16) and float (32) pass, while double (64) is returned as the
  // finding.
  if (type->isFloatingPointTy())
    return type->getPrimitiveSizeInBits().getFixedValue() > 32 ? type : nullptr;
  if (auto *array = dyn_cast<ArrayType>(type))
    return findUnsupportedType(array->getElementType());
  if (auto *vector = dyn_cast<VectorType>(type))
    return findUnsupportedType(vector->getElementType());
  // Members are searched in order, so { i32, [4 x double] } yields double by way of the array. An
  // empty struct yields null.
  if (auto *structure = dyn_cast<StructType>(type)) {
    for (Type *member : structure->elements())
      if (Type *found = findUnsupportedType(member))
        return found;
  }
  return nullptr;
}

namespace {

/// Prints the first finding in \p function; whether there was one.
bool reportFirstFinding(Function &function, raw_ostream &out) {
  if (Type *found = findUnsupportedType(function.getReturnType())) {
    out << "function's return type '" << *found << "' is not supported\n";
    return true;
  }
  for (Argument &argument : function.args())
    if (Type *found = findUnsupportedType(argument.getType())) {
      out << "argument '" << argument.getName() << "' has unsupported type '" << *found << "'\n";
      return true;
    }
  for (BasicBlock &block : function)
    for (Instruction &inst : block) {
      if (Type *found = findUnsupportedType(inst.getType())) {
        out << "instruction '" << inst << "' returns unsupported type '" << *found << "'\n";
        return true;
      }
      // Result types alone would miss some uses: storing a double returns void, and comparing two
      // doubles returns i1.
      for (Value *operand : inst.operands())
        if (Type *found = findUnsupportedType(operand->getType())) {
          out << "instruction '" << inst << "' uses unsupported type '" << *found << "'\n";
          return true;
        }
    }
  return false;
}

} // namespace

PreservedAnalyses MetalVerifierPass::run(Module &module, ModuleAnalysisManager &) {
  bool failed = false;
  // Declarations are visited too; having no blocks, they are judged by their signatures alone.
  for (Function &function : module)
    if (reportFirstFinding(function, errs())) {
      errs() << "Function '" << function.getName() << "' has Metal-unsupported instructions\n";
      failed = true;
    }
  // The call does not return, so the line after it is reached only when no function had a finding.
  if (failed)
    reportFatalUsageError("Failed to verify LLVM IR for Metal");
  return PreservedAnalyses::all();
}

} // namespace Q::PLIX
