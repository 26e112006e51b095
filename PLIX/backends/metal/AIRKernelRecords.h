//===- PLIX/backends/metal/AIRKernelRecords.h - One "air.kernel" record per kernel -*- C++ -*-===//
//
// Metal's runtime binds a kernel's arguments from its "air.kernel" record:
// buffers with their binding index, access, address space and element type,
// scalars, and the thread-position arguments.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_BACKENDS_METAL_AIRKERNELRECORDS_H
#define XELRT_PLIX_BACKENDS_METAL_AIRKERNELRECORDS_H

#include "runtime/Export.h"

#include "llvm/IR/Module.h"

namespace Q::PLIX {

/// Appends a record to "air.kernel" for every kernel that has none yet and
/// removes the "air.kernel" function attribute from kernels.
XELRT_API void addAIRKernelRecords(llvm::Module &module);

} // namespace Q::PLIX

#endif
