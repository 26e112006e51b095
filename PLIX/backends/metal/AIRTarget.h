//===- PLIX/backends/metal/AIRTarget.h - Is a module aimed at AIR -*- C++ -*-===//
#ifndef XELRT_PLIX_BACKENDS_METAL_AIRTARGET_H
#define XELRT_PLIX_BACKENDS_METAL_AIRTARGET_H

#include "llvm/IR/Module.h"
#include "llvm/TargetParser/Triple.h"

namespace Q::PLIX {

/// Whether the architecture component of \p module's triple (the text before
/// the first "-") is exactly "air64". The Metal rewrites touch nothing else.
inline bool hasAIRTarget(const llvm::Module &module) {
  return llvm::StringRef(module.getTargetTriple().str()).split('-').first == "air64";
}

} // namespace Q::PLIX

#endif
