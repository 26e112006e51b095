//===- PLIX/lowering/GPUChecks.cpp - Checks every GPU lowering shares -----===//
#include "PLIX/lowering/GPUChecks.h"

#include "PLIX/lowering/PLIXHelpers.h"
#include "PLIX/lowering/PLIXTypes.h"
#include "PLIX/lowering/POPOperations.h"

#include "mlir/IR/BuiltinAttributes.h"
#include "mlir/IR/Diagnostics.h"
#include "mlir/IR/Operation.h"

namespace Q::PLIX {

mlir::Type getIndirectKernelArgType(mlir::Type type) {
  auto structType = llvm::dyn_cast_or_null<StructType>(type);
  if (!structType || structType.getFlag())
    return {};
  // Reads only: the walk visits the field list and everything inside it.
  mlir::WalkResult walk = structType.walk([](mlir::Type nested) {
    return llvm::isa<PointerType>(nested) ? mlir::WalkResult::interrupt() : mlir::WalkResult::advance();
  });
  if (!walk.wasInterrupted())
    return {};
  return getPointerTo(structType, 0, false);
}

namespace {

/// Kinds 1 and 2, and kind 3 with a non-zero value, are memory a GPU has.
bool isGPUMemory(const MemorySpaceEntry &entry) { return entry.kind == 1 || hasKind2OrNonZeroKind3(entry); }

} // namespace

mlir::LogicalResult verifyGPUOperation(mlir::Operation *op) {
  if (isPOPOperation(op, POPOperation::AlignedAlloc))
    return op->emitError("heap allocation is not supported on GPU");
  if (isPOPOperation(op, POPOperation::AlignedFree))
    return op->emitError("heap deallocation is not supported on GPU");
  // Inherent and discardable attributes alike; the location, result types,
  // operands and regions are not the operation's own attributes.
  mlir::DictionaryAttr attributes = op->getAttrDictionary();
  mlir::WalkResult walk = attributes.walk([](mlir::Attribute nested) {
    for (const MemorySpaceEntry &entry : getMemorySpaceEntries(nested))
      if (!isGPUMemory(entry))
        return mlir::WalkResult::interrupt();
    return mlir::WalkResult::advance();
  });
  if (walk.wasInterrupted())
    return op->emitError("heap allocation is not supported on GPU");
  return mlir::success();
}

} // namespace Q::PLIX
