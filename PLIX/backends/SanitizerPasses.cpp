//===- PLIX/backends/SanitizerPasses.cpp - Sanitizer instrumentation ------===//
#include "PLIX/backends/SanitizerPasses.h"

#include "llvm/Transforms/Instrumentation/AddressSanitizer.h"
#include "llvm/Transforms/Instrumentation/ThreadSanitizer.h"

namespace Q::PLIX {

// Queues sanitizer instrumentation on the caller's module pass manager; no IR changes until that
// manager runs. The two functions share no state, and each call appends its passes again.
void addAddressSanitizerPass(llvm::ModulePassManager &passes) {
  llvm::AddressSanitizerOptions options;
  options.CompileKernel = false;
  options.Recover = false;
  options.UseAfterScope = false;
  // Detection is compiled in, but the sanitizer's runtime options decide at run time whether it is
  // active.
  options.UseAfterReturn = llvm::AsanDetectStackUseAfterReturnMode::Runtime;
  // Past this many instrumented accesses in one function, checks become runtime calls instead of
  // inline code, which limits code growth.
  options.InstrumentationWithCallsThreshold = 7000;
  options.MaxInlinePoisoningSize = 64;
  options.InsertVersionCheck = true;
  passes.addPass(llvm::AddressSanitizerPass(options, /*UseGlobalGC=*/false,
                                            /*UseOdrIndicator=*/false, llvm::AsanDtorKind::Global,
                                            llvm::AsanCtorKind::Global));
}

void addThreadSanitizerPasses(llvm::ModulePassManager &passes) {
  // This pass adds the module constructor that initialises the runtime; the function pass below
  // instruments the memory accesses, so both are needed.
  passes.addPass(llvm::ModuleThreadSanitizerPass());
  passes.addPass(llvm::createModuleToFunctionPassAdaptor(llvm::ThreadSanitizerPass(),
                                                         /*EagerlyInvalidate=*/false));
}

} // namespace Q::PLIX
