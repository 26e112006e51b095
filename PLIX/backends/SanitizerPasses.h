//===- PLIX/backends/SanitizerPasses.h - Sanitizer instrumentation -*- C++ -*-===//
#ifndef XELRT_PLIX_BACKENDS_SANITIZERPASSES_H
#define XELRT_PLIX_BACKENDS_SANITIZERPASSES_H

#include "llvm/IR/PassManager.h"

namespace Q::PLIX {

/// The address sanitizer as every back end that uses it configures it.
void addAddressSanitizerPass(llvm::ModulePassManager &passes);
/// The module and function thread sanitizer passes.
void addThreadSanitizerPasses(llvm::ModulePassManager &passes);

} // namespace Q::PLIX

#endif
