//===- PLIX/backends/metal/MetalKernelPointerRewriter.h - Kernel pointers into Metal address spaces -*- C++ -*-===//
//
// AIR kernels take no generic pointers: a pointer argument becomes a device
// pointer (address space 1), an integer or floating-point argument is passed
// by a constant pointer (address space 2) and an aggregate by a device
// pointer. The analysis carries the new pointer types to every value that
// flows from those arguments (instructions, stack slots, calls, returns);
// the rewrite rebuilds the affected functions and calls in the new types.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_BACKENDS_METAL_METALKERNELPOINTERREWRITER_H
#define XELRT_PLIX_BACKENDS_METAL_METALKERNELPOINTERREWRITER_H

#include "PLIX/backends/metal/FunctionSignatureRewriter.h"

#include "llvm/ADT/DenseMap.h"

#include <optional>
#include <utility>

namespace Q::PLIX {

/// \p type with every generic pointer inside it moved to \p addressSpace.
/// Structures come back as literal structures of the same packing.
XELRT_API llvm::Type *mapPointerAddressSpace(llvm::Type *type, unsigned addressSpace);
/// Whether \p type holds a pointer in address space 0.
XELRT_API bool containsGenericPointer(llvm::Type *type);
/// The type both \p a and \p b can become (a generic pointer yields to a
/// specific one), or null when two specific address spaces meet.
XELRT_API llvm::Type *mergeTypes(llvm::Type *a, llvm::Type *b);
/// \p aggregate with the member at \p indices replaced by \p type, or null.
XELRT_API llvm::Type *replaceIndexedType(llvm::Type *aggregate, llvm::ArrayRef<unsigned> indices, llvm::Type *type);

class XELRT_API MetalKernelPointerRewriter : public FunctionSignatureRewriter {
public:
  using FunctionSignatureRewriter::FunctionSignatureRewriter;
  ~MetalKernelPointerRewriter() override;

  llvm::Function *rewriteFunction(llvm::Function &old) override;
  llvm::Value *rewriteCall(llvm::CallInst &call, llvm::Function &callee, llvm::Function &caller) override;
  /// True when the analysis finished without an address-space conflict and
  /// listed at least one function.
  bool collectFunctions() override;

  /// Whether the analysis stopped because two address spaces met.
  bool hasConflict() const { return Conflict; }

private:
  using Worklist = llvm::SmallVector<llvm::Value *, 32>;

  bool setNewType(llvm::Value *value, llvm::Type *type, Worklist &worklist);
  llvm::Type *transferType(llvm::Instruction &user, unsigned operand, llvm::Type *type);
  bool propagateTypes(Worklist &worklist);
  bool setReturnType(llvm::Function &function, llvm::Type *type, Worklist &worklist);
  bool seedKernel(llvm::Function &kernel, Worklist &worklist);
  bool retypeAggregateSlots(bool &changed, Worklist &worklist);
  bool retypeSlotLoad(llvm::LoadInst &load, llvm::Type *stored, uint64_t size, bool &changed, Worklist &worklist);
  bool conflict() {
    Conflict = true;
    return false;
  }

  /// The type each argument or instruction will have.
  llvm::DenseMap<llvm::Value *, llvm::Type *> NewTypes;
  /// The type each stack slot will allocate.
  llvm::DenseMap<llvm::AllocaInst *, llvm::Type *> NewAllocatedTypes;
  /// The return type each function will have.
  llvm::DenseMap<llvm::Function *, llvm::Type *> NewReturnTypes;
  /// Values processed since the last start of a propagation.
  llvm::DenseSet<llvm::Value *> Visited;
  /// Calls whose result changes type: the stand-in load their users read
  /// until the new call exists, and the slot behind it.
  llvm::DenseMap<llvm::CallInst *, std::pair<llvm::LoadInst *, llvm::AllocaInst *>> CallPlaceholders;
  bool Conflict = false;
};

/// The step as the AIR pass runs it. On an address-space conflict nothing is
/// rewritten, an error is reported through the module's context and false
/// comes back.
XELRT_API bool moveKernelPointersToMetalAddressSpaces(llvm::Module &module, llvm::ModuleAnalysisManager &analyses);

} // namespace Q::PLIX

#endif
