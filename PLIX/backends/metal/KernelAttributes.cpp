//===- PLIX/backends/metal/KernelAttributes.cpp - AIR kernel attribute set ===//
#include "PLIX/backends/metal/KernelAttributes.h"

#include "PLIX/backends/metal/FunctionSignatureRewriter.h"

#include "llvm/ADT/DenseSet.h"
#include "llvm/Analysis/LazyCallGraph.h"
#include "llvm/IR/Attributes.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/InstrTypes.h"
#include "llvm/IR/Instructions.h"

using namespace llvm;

namespace Q::PLIX {
namespace {

// Decides which kernels may synchronise with other threads, then rebuilds each kernel's attributes
// and linkage around that answer. The call graph is walked component by component and the set of
// synchronising functions grows on the way, so this per-instruction test can look up a callee
// whose verdict is already settled. An atomic or volatile access, a convergent call, or a direct
// callee that is in the set or named with the air.atomic. prefix counts as synchronising.
// setKernelAttributes consults the finished set once per kernel.
bool maySynchronise(const Instruction &inst, const DenseSet<const Function *> &synchronising) {
  if (inst.isAtomic() || inst.isVolatile())
    return true;
  auto *call = dyn_cast<CallBase>(&inst);
  if (!call)
    return false;
  if (call->getAttributes().hasFnAttr(Attribute::Convergent))
    return true;
  if (auto *called = dyn_cast<Function>(call->getCalledOperand()); called && called->isConvergent())
    return true;
  const Function *callee = directCallee(*call);
  return callee && (callee->getName().starts_with("air.atomic.") || synchronising.contains(callee));
}

/// Callees before callers: a function may synchronise when its strongly
/// connected component holds an instruction that may.
DenseSet<const Function *> findSynchronisingFunctions(Module &module, ModuleAnalysisManager &analyses) {
  DenseSet<const Function *> synchronising;
  LazyCallGraph &graph = analyses.getResult<LazyCallGraphAnalysis>(module);
  // The graph forms its components lazily, and the postorder walk below needs them built first.
  graph.buildRefSCCs();
  for (LazyCallGraph::RefSCC &refSCC : graph.postorder_ref_sccs())
    for (LazyCallGraph::SCC &scc : refSCC) {
      // A call to a member of the same component finds nothing in the set yet, but that member's
      // own body is scanned in this loop too. If f and g call each other and only g holds an
      // atomic, both are inserted.
      bool synchronises = false;
      for (LazyCallGraph::Node &node : scc) {
        for (const Instruction &inst : instructions(node.getFunction()))
          if (maySynchronise(inst, synchronising)) {
            synchronises = true;
            break;
          }
        if (synchronises)
          break;
      }
      if (synchronises)
        for (LazyCallGraph::Node &node : scc)
          synchronising.insert(&node.getFunction());
    }
  return synchronising;
}

AttrBuilder fixedKernelAttributes(LLVMContext &context) {
  AttrBuilder builder(context);
  for (Attribute::AttrKind kind :
       {Attribute::MustProgress, Attribute::NoFree, Attribute::NoRecurse, Attribute::NoUnwind, Attribute::WillReturn})
    builder.addAttribute(kind);
  builder.addAttribute("approx-func-fp-math", "true");
  builder.addAttribute("frame-pointer", "all");
  builder.addAttribute("min-legal-vector-width", "0");
  builder.addAttribute("no-builtins");
  builder.addAttribute("no-infs-fp-math", "true");
  builder.addAttribute("no-nans-fp-math", "true");
  builder.addAttribute("no-signed-zeros-fp-math", "true");
  builder.addAttribute("no-trapping-math", "true");
  builder.addAttribute("stack-protector-buffer-size", "8");
  builder.addAttribute("unsafe-fp-math", "true");
  builder.addAttribute(MetalKernelAttribute, "true");
  return builder;
}

} // namespace

void setKernelAttributes(Module &module, ModuleAnalysisManager &analyses) {
  DenseSet<const Function *> synchronising = findSynchronisingFunctions(module, analyses);
  LLVMContext &context = module.getContext();
  for (Function &kernel : module) {
    if (!isMetalKernel(kernel))
      continue;
    kernel.setCallingConv(CallingConv::C);
    AttributeList old = kernel.getAttributes();
    AttrBuilder builder = fixedKernelAttributes(context);
    // Merged second, so a value the kernel already carries wins over the fixed one:
    // "frame-pointer"="none" stays "none".
    builder.merge(AttrBuilder(context, old.getFnAttrs()));
    // Settled after the merge, so that a nosync carried over from the old attributes cannot
    // outlive a contrary finding.
    if (synchronising.contains(&kernel))
      builder.removeAttribute(Attribute::NoSync);
    else
      builder.addAttribute(Attribute::NoSync);
    SmallVector<AttributeSet, 8> parameters;
    for (unsigned i = 0, e = kernel.arg_size(); i != e; ++i)
      parameters.push_back(old.getParamAttrs(i));
    // Parameter attributes keep their index, while the empty set in the return position drops any
    // return attributes.
    kernel.setAttributes(AttributeList::get(context, AttributeSet::get(context, builder), AttributeSet(), parameters));
    if (kernel.hasLocalLinkage()) {
      // A private kernel becomes internal here. Symbols with local linkage must have default
      // visibility and storage class to pass the verifier.
      kernel.setLinkage(GlobalValue::InternalLinkage);
      kernel.setVisibility(GlobalValue::DefaultVisibility);
      kernel.setDLLStorageClass(GlobalValue::DefaultStorageClass);
    } else {
      kernel.setLinkage(GlobalValue::ExternalLinkage);
    }
    kernel.setUnnamedAddr(GlobalValue::UnnamedAddr::Local);
    // Local linkage implies dso_local; the verifier rejects it otherwise.
    if (!kernel.hasLocalLinkage())
      kernel.setDSOLocal(false);
    // The merge carried these over from the old attributes. getAIRTargetVersions reads
    // "target-features", so it has to run before this step.
    kernel.removeFnAttr("target-cpu");
    kernel.removeFnAttr("target-features");
  }
}

} // namespace Q::PLIX
