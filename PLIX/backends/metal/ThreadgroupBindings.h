//===- PLIX/backends/metal/ThreadgroupBindings.h - Threadgroup variables as bindings -*- C++ -*-===//
//
// AIR takes no threadgroup variable declarations: each external declaration
// in address space 3 becomes a constant pointer variable in address space 2
// that the Metal runtime fills, listed in "air.global_bindings"; every use
// loads the pointer from it.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_BACKENDS_METAL_THREADGROUPBINDINGS_H
#define XELRT_PLIX_BACKENDS_METAL_THREADGROUPBINDINGS_H

#include "runtime/Export.h"

#include "llvm/IR/Module.h"

namespace Q::PLIX {

XELRT_API void bindThreadgroupVariables(llvm::Module &module);

} // namespace Q::PLIX

#endif
