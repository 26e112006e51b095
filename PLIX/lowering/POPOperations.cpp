//===- PLIX/lowering/POPOperations.cpp - Recognising POP operations -------===//
#include "PLIX/lowering/POPOperations.h"

#include "runtime/MLIRTypeIdentity.h"

#include "mlir/IR/Operation.h"

#include <array>

namespace Q::PLIX {
namespace {

using Identities = std::array<mlir::TypeID, 10>;

const Identities &popIdentities() {
  static const Identities identities = {
      resolveTypeIDByName("Q::PLIX::POP::CastOp"),         resolveTypeIDByName("Q::PLIX::POP::AbsOp"),
      resolveTypeIDByName("Q::PLIX::POP::RoundOp"),        resolveTypeIDByName("Q::PLIX::POP::MinOp"),
      resolveTypeIDByName("Q::PLIX::POP::MaxOp"),          resolveTypeIDByName("Q::PLIX::POP::CallLLVMIntrinsicOp"),
      resolveTypeIDByName("Q::PLIX::POP::AtomicRMWOp"),    resolveTypeIDByName("Q::PLIX::POP::AtomicCmpXchgOp"),
      resolveTypeIDByName("Q::PLIX::POP::AlignedAllocOp"), resolveTypeIDByName("Q::PLIX::POP::AlignedFreeOp"),
  };
  return identities;
}

} // namespace

bool isPOPOperation(mlir::Operation *op, POPOperation which) {
  if (!op || !op->getName().isRegistered())
    return false;
  return op->getName().getTypeID() == popIdentities()[size_t(which)];
}

} // namespace Q::PLIX
