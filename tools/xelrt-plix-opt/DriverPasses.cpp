//===- tools/xelrt-plix-opt/DriverPasses.cpp - Names only the driver knows ===//
#include "DriverPasses.h"

#include "PLIX/backends/metal/AIRKernelRecords.h"
#include "PLIX/backends/metal/AIRModuleMetadata.h"
#include "PLIX/backends/metal/DeviceCastFolding.h"
#include "PLIX/backends/metal/KernelAttributes.h"
#include "PLIX/backends/metal/MetalKernelArgumentRewriter.h"
#include "PLIX/backends/metal/MetalKernelPointerRewriter.h"
#include "PLIX/backends/metal/MetalModuleRewritePass.h"
#include "PLIX/backends/metal/ThreadgroupBindings.h"

#include "llvm/Passes/PassBuilder.h"

#include <functional>

using namespace llvm;

namespace {

/// One step of the AIR conversion run on its own, for tests.
struct AIRStepPass : PassInfoMixin<AIRStepPass> {
  // Type-erased so that one pass type can carry any of the steps. It must be set before the pass
  // runs, since calling an empty std::function fails. Pass instrumentation takes the name from the
  // type, so it shows the same name for every step.
  std::function<void(Module &, ModuleAnalysisManager &)> Step;
  PreservedAnalyses run(Module &module, ModuleAnalysisManager &analyses) {
    Step(module, analyses);
    // What the step changed is not known here, so every cached analysis is dropped, even if the
    // module stayed as it was.
    return PreservedAnalyses::none();
  }
};

// Appends the step called name and returns true. For another name it returns false and leaves
// passes untouched, which lets the pipeline parser go on looking.
bool addAIRStep(StringRef name, ModulePassManager &passes) {
  std::function<void(Module &, ModuleAnalysisManager &)> step;
  if (name == "plix-air-module-metadata")
    step = [](Module &module, ModuleAnalysisManager &) {
      // Uses default-constructed versions, because the pipeline text carries no parameters for
      // this step.
      Q::PLIX::addAIRModuleMetadata(module, Q::PLIX::AIRTargetVersions());
    };
  else if (name == "plix-air-threadgroup-bindings")
    step = [](Module &module, ModuleAnalysisManager &) { Q::PLIX::bindThreadgroupVariables(module); };
  else if (name == "plix-air-kernel-attributes")
    step = [](Module &module, ModuleAnalysisManager &analyses) { Q::PLIX::setKernelAttributes(module, analyses); };
  else if (name == "plix-air-fold-device-casts")
    step = [](Module &module, ModuleAnalysisManager &) { Q::PLIX::foldDeviceAddressSpaceCasts(module); };
  else if (name == "plix-air-thread-arguments")
    step = [](Module &module, ModuleAnalysisManager &analyses) {
      Q::PLIX::addThreadPositionArguments(module, analyses);
    };
  else if (name == "plix-air-thread-builtin-calls")
    step = [](Module &module, ModuleAnalysisManager &) { Q::PLIX::replaceThreadBuiltinCalls(module); };
  else if (name == "plix-air-kernel-pointers")
    step = [](Module &module, ModuleAnalysisManager &analyses) {
      Q::PLIX::moveKernelPointersToMetalAddressSpaces(module, analyses);
    };
  else if (name == "plix-air-kernel-records")
    step = [](Module &module, ModuleAnalysisManager &) { Q::PLIX::addAIRKernelRecords(module); };
  else
    return false;
  // The empty braces initialize the PassInfoMixin base, which comes before the members in
  // aggregate initialization.
  passes.addPass(AIRStepPass{{}, std::move(step)});
  return true;
}

} // namespace

void registerDriverPasses(PassBuilder &builder) {
  // This is the module-level callback, so the names work where a module pass may stand, not inside
  // `function(...)`. PassBuilder takes the first callback that returns true, hence the importance
  // of registration order.
  builder.registerPipelineParsingCallback(
      [](StringRef name, ModulePassManager &passes, ArrayRef<PassBuilder::PipelineElement>) {
        if (name == "plix-metal-module-rewrite") {
          passes.addPass(Q::PLIX::MetalModuleRewritePass());
          return true;
        }
        return addAIRStep(name, passes);
      });
}
