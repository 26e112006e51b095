//===- PLIX/lowering/POPOperations.h - Recognising POP operations -*- C++ -*-===//
//
// The POP operations are the kernel compiler's; the lowerings recognise them
// by the MLIR identity of their registered name, resolved once per process
// from the compiler's class names. An unregistered operation matches nothing.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_LOWERING_POPOPERATIONS_H
#define XELRT_PLIX_LOWERING_POPOPERATIONS_H

#include "runtime/Export.h"

#include "llvm/ADT/StringRef.h"

namespace mlir {
class Dialect;
class Operation;
} // namespace mlir

namespace Q::PLIX {

enum class POPOperation {
  Cast,              // "pop.cast"
  Abs,               // "pop.abs"
  Round,             // "pop.round"
  Min,               // "pop.min"
  Max,               // "pop.max"
  CallLLVMIntrinsic, // "pop.call_llvm_intrinsic"
  AtomicRMW,         // "pop.atomic.rmw"
  AtomicCmpXchg,     // "pop.atomic.cmpxchg"
  AlignedAlloc,      // "pop.aligned_alloc"
  AlignedFree,       // "pop.aligned_free"
};

XELRT_API bool isPOPOperation(mlir::Operation *op, POPOperation which);

/// Whether \p dialect is the compiler's POP dialect (null is none).
XELRT_API bool isPOPDialect(const mlir::Dialect *dialect);

/// The intrinsic a "pop.call_llvm_intrinsic" names; empty for any other
/// operation.
XELRT_API llvm::StringRef getCalledIntrinsicName(mlir::Operation *op);

} // namespace Q::PLIX

#endif
