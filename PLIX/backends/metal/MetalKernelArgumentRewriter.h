//===- PLIX/backends/metal/MetalKernelArgumentRewriter.h - Thread positions as arguments -*- C++ -*-===//
//
// In AIR a thread's position arrives as kernel arguments. Every kernel and
// every function that reads a position, directly or through its callees,
// gets five trailing arguments, one per builtin, passed down the call chain;
// the builtin calls then read those arguments.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_BACKENDS_METAL_METALKERNELARGUMENTREWRITER_H
#define XELRT_PLIX_BACKENDS_METAL_METALKERNELARGUMENTREWRITER_H

#include "PLIX/backends/metal/FunctionSignatureRewriter.h"

#include <array>

namespace Q::PLIX {

struct ThreadPositionBuiltin {
  llvm::StringRef Name;
  llvm::Type *Type;
};

inline constexpr unsigned ThreadPositionBuiltinCount = 5;

/// The builtins in argument order.
XELRT_API std::array<ThreadPositionBuiltin, ThreadPositionBuiltinCount>
getThreadPositionBuiltins(llvm::LLVMContext &context);

/// Whether \p function reads a builtin: "air." + a builtin's name, alone or
/// followed by ".x", ".y" or ".z".
XELRT_API bool isThreadBuiltinFunction(const llvm::Function &function);

class XELRT_API MetalKernelArgumentRewriter : public FunctionSignatureRewriter {
public:
  using FunctionSignatureRewriter::FunctionSignatureRewriter;

  llvm::Function *rewriteFunction(llvm::Function &old) override;
  llvm::Value *rewriteCall(llvm::CallInst &call, llvm::Function &callee, llvm::Function &caller) override;
  /// Kernels, readers of a builtin and, transitively, every defined direct
  /// caller of a collected function, wherever it stands in the module.
  bool collectFunctions() override;
};

/// Collects and rewrites in one go (the step as the AIR pass runs it).
XELRT_API void addThreadPositionArguments(llvm::Module &module, llvm::ModuleAnalysisManager &analyses);

/// Replaces the builtin calls inside rewritten functions by their arguments.
XELRT_API void replaceThreadBuiltinCalls(llvm::Module &module);

} // namespace Q::PLIX

#endif
