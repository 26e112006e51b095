//===- PLIX/lowering/GPUChecks.h - Checks every GPU lowering shares -*- C++ -*-===//
//
// Two hooks answer the same on every GPU: which kernel arguments are passed
// through a pointer (structs that hold pointers), and which operations a GPU
// cannot run (heap allocation and release, memory spaces a GPU cannot use).
// The GPU lowerings forward getIndirectArgType and verifyOperation here.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_LOWERING_GPUCHECKS_H
#define XELRT_PLIX_LOWERING_GPUCHECKS_H

#include "runtime/Export.h"

#include "mlir/IR/Types.h"
#include "mlir/Support/LLVM.h"

namespace mlir {
class Operation;
} // namespace mlir

namespace Q::PLIX {

/// For a PLIX struct type without its flag that holds a PLIX pointer at any
/// depth: a PLIX pointer to it in address space 0 (flag false). Null otherwise:
/// the argument is passed directly.
XELRT_API mlir::Type getIndirectKernelArgType(mlir::Type type);

/// Fails, with an error on \p op, for heap allocation or release and for an
/// attribute (at any depth) that names memory a GPU cannot use.
XELRT_API mlir::LogicalResult verifyGPUOperation(mlir::Operation *op);

} // namespace Q::PLIX

#endif
