//===- PLIX/backends/metal/MetalKernelArgumentRewriter.cpp - Thread positions as arguments ===//
#include "PLIX/backends/metal/MetalKernelArgumentRewriter.h"

#include "PLIX/backends/metal/KernelAttributes.h"

#include "llvm/IR/DerivedTypes.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/Transforms/Utils/Cloning.h"

#include <string>

using namespace llvm;

namespace Q::PLIX {
namespace {

// Adds five trailing position parameters to AIR kernels and to the functions that read a thread
// position, then turns the builtin calls into reads of them. addThreadPositionArguments has to run
// first: it collects the functions, and rewriteFunction moves each body under the longer signature
// and stamps it with the attribute below. replaceThreadBuiltinCalls handles just the functions
// carrying that attribute and finds the parameters by counting back from the end. Both steps take
// order and types from getThreadPositionBuiltins.
constexpr StringLiteral ThreadArgsAddedAttribute = "metal.thread_args_added";

/// \p value as \p type: integers are extended or truncated, anything else
/// of another type is left to the caller.
Value *convertInteger(IRBuilder<> &builder, Value *value, Type *type) {
  // Widening fills with zeros, since positions and counts are unsigned: an i32 of 0xFFFFFFFF
  // becomes 4294967295 as i64, not -1. A scalar never turns into a vector or back; such a value is
  // returned unchanged and the caller compares the types.
  if (value->getType() != type && value->getType()->isIntOrIntVectorTy() && type->isIntOrIntVectorTy() &&
      value->getType()->getScalarSizeInBits() != type->getScalarSizeInBits() &&
      (value->getType()->isVectorTy() == type->isVectorTy()))
    return builder.CreateZExtOrTrunc(value, type);
  return value;
}

} // namespace

// The order here fixes the parameter order: entry i becomes trailing parameter i in
// rewriteFunction and is found by the same i in replaceThreadBuiltinCalls.
std::array<ThreadPositionBuiltin, ThreadPositionBuiltinCount> getThreadPositionBuiltins(LLVMContext &context) {
  Type *i32 = Type::getInt32Ty(context);
  Type *vector = FixedVectorType::get(i32, 3);
  return {{{"threadgroup_position_in_grid", vector},
           {"thread_position_in_threadgroup", vector},
           {"threads_per_threadgroup", vector},
           {"threads_per_grid", vector},
           {"thread_index_in_simdgroup", i32}}};
}

bool isThreadBuiltinFunction(const Function &function) {
  StringRef name = function.getName();
  if (!name.consume_front("air."))
    return false;
  for (const ThreadPositionBuiltin &builtin : getThreadPositionBuiltins(function.getContext())) {
    StringRef rest = name;
    // rest is a fresh copy for each builtin. What remains after the name must be nothing or one
    // component, so "air.threads_per_grid.w" is rejected.
    if (!rest.consume_front(builtin.Name))
      continue;
    if (rest.empty() || rest == ".x" || rest == ".y" || rest == ".z")
      return true;
  }
  return false;
}

bool MetalKernelArgumentRewriter::collectFunctions() {
  // Seeds, then direct callers up the call graph: each function is queued
  // once and each of its uses visited once.
  DenseSet<Function *> collected;
  SmallVector<Function *, 16> worklist;
  auto collect = [&](Function &function) {
    if (!function.isDeclaration() && collected.insert(&function).second)
      worklist.push_back(&function);
  };
  for (Function &function : M) {
    if (function.isDeclaration())
      continue;
    // A kernel gets the parameters even when it reads no position, so its body needs no scan.
    if (isMetalKernel(function)) {
      collect(function);
      continue;
    }
    for (Instruction &inst : instructions(function))
      if (auto *call = dyn_cast<CallInst>(&inst))
        if (Function *callee = directCallee(*call); callee && isThreadBuiltinFunction(*callee)) {
          collect(function);
          break;
        }
  }
  while (!worklist.empty()) {
    Function *callee = worklist.pop_back_val();
    // A use of the function as a plain value, such as passing its address, is not a call of it and
    // pulls in no caller.
    for (User *user : callee->users())
      if (auto *call = dyn_cast<CallInst>(user); call && calledFunction(*call) == callee)
        collect(*call->getFunction());
  }
  // Module order keeps the output independent of the walk.
  for (Function &function : M)
    if (collected.contains(&function))
      addFunction(function);
  return !Ordered.empty();
}

Function *MetalKernelArgumentRewriter::rewriteFunction(Function &old) {
  LLVMContext &context = old.getContext();
  auto builtins = getThreadPositionBuiltins(context);
  SmallVector<Type *, 8> parameters(old.getFunctionType()->params());
  for (const ThreadPositionBuiltin &builtin : builtins)
    parameters.push_back(builtin.Type);
  auto *type = FunctionType::get(old.getReturnType(), parameters, /*isVarArg=*/false);
  Function *replacement = Function::Create(type, old.getLinkage(), old.getAddressSpace(), old.getName() + ".tmp", &M);
  replacement->copyAttributesFrom(&old);
  replacement->setCallingConv(CallingConv::C);
  replacement->setLinkage(GlobalValue::ExternalLinkage);
  replacement->setUnnamedAddr(GlobalValue::UnnamedAddr::Local);
  replacement->setDSOLocal(false);

  // The new parameters start right after the old ones. With two old parameters, first is 2 and the
  // "_idx" attributes run from 2 to 6.
  unsigned first = old.arg_size();
  replacement->addFnAttr(ThreadArgsAddedAttribute, "true");
  for (unsigned i = 0; i != ThreadPositionBuiltinCount; ++i) {
    replacement->addFnAttr(("metal." + builtins[i].Name + "_idx").str(), std::to_string(first + i));
    replacement->getArg(first + i)->setName(builtins[i].Name);
  }
  replacement->addFnAttr("memory", "argmem: readwrite");

  // The blocks are moved, not cloned, so they refer to the old arguments until the loop below
  // redirects them; the old function is left without a body.
  replacement->splice(replacement->end(), &old);
  for (unsigned i = 0; i != first; ++i) {
    replacement->getArg(i)->takeName(old.getArg(i));
    old.getArg(i)->replaceAllUsesWith(replacement->getArg(i));
  }
  return replacement;
}

Value *MetalKernelArgumentRewriter::rewriteCall(CallInst &call, Function &callee, Function &caller) {
  SmallVector<Value *, 8> arguments(call.args());
  // The caller's last five parameters are passed on as they are. They exist because
  // collectFunctions also pulls in the callers of a collected function. The new call is returned
  // without being placed in a block.
  for (unsigned i = caller.arg_size() - ThreadPositionBuiltinCount; i != caller.arg_size(); ++i)
    arguments.push_back(caller.getArg(i));
  return CallInst::Create(callee.getFunctionType(), &callee, arguments);
}

void addThreadPositionArguments(Module &module, ModuleAnalysisManager &analyses) {
  MetalKernelArgumentRewriter rewriter(module, analyses);
  rewriter.collectFunctions();
  rewriter.rewriteCallsToFunctions();
}

void replaceThreadBuiltinCalls(Module &module) {
  auto builtins = getThreadPositionBuiltins(module.getContext());
  Type *i64 = Type::getInt64Ty(module.getContext());
  for (Function &function : module) {
    if (!function.hasFnAttribute(ThreadArgsAddedAttribute) || function.arg_size() < ThreadPositionBuiltinCount)
      continue;
    SmallVector<CallInst *, 16> calls;
    for (Instruction &inst : instructions(function))
      if (auto *call = dyn_cast<CallInst>(&inst))
        if (Function *callee = directCallee(*call); callee && isThreadBuiltinFunction(*callee))
          calls.push_back(call);
    unsigned first = function.arg_size() - ThreadPositionBuiltinCount;
    for (CallInst *call : calls) {
      StringRef name = directCallee(*call)->getName();
      IRBuilder<> builder(call);
      Value *value = nullptr;
      for (unsigned i = 0; i != ThreadPositionBuiltinCount; ++i) {
        // No builtin name is a prefix of another, so at most one entry matches.
        if (!name.starts_with(("air." + builtins[i].Name).str()))
          continue;
        Value *argument = function.getArg(first + i);
        if (!builtins[i].Type->isVectorTy() || call->getType()->isVectorTy()) {
          // A scalar builtin, or a call that wants the whole vector.
          value = convertInteger(builder, argument, call->getType());
          continue;
        }
        // For "air.threads_per_grid.y" in a function with seven parameters, first is 2, i is 3,
        // and the result is element 1 of parameter 5. A scalar call without a suffix reads x.
        uint64_t component = name.ends_with(".y") ? 1 : name.ends_with(".z") ? 2 : 0;
        value = convertInteger(builder, builder.CreateExtractElement(argument, ConstantInt::get(i64, component)),
                               call->getType());
      }
      if (!value || value->getType() != call->getType())
        continue; // Not an integer or vector of the builtin's shape: leave the call.
      call->replaceAllUsesWith(value);
      call->eraseFromParent();
    }
  }
}

} // namespace Q::PLIX
