//===- PLIX/lowering/POPOperations.cpp - Recognising POP operations -------===//
#include "PLIX/lowering/POPOperations.h"

#include "runtime/MLIRTypeIdentity.h"

#include "platform/plix/PLIXNames.h"

#include "mlir/IR/BuiltinAttributes.h"
#include "mlir/IR/Dialect.h"
#include "mlir/IR/Operation.h"

#include <array>

namespace Q::PLIX {
namespace {

using Identities = std::array<mlir::TypeID, 10>;

// Answers which POP operation or dialect an object belongs to by comparing MLIR type identities.
// The table is resolved on the first query and then reused, and getCalledIntrinsicName relies on
// isPOPOperation before it reads an attribute.
const Identities &popIdentities() {
  // isPOPOperation indexes this by the enum's value, so the names must keep POPOperation's order:
  // CallLLVMIntrinsic is 5 and picks the sixth name.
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

bool isPOPDialect(const mlir::Dialect *dialect) {
  static const mlir::TypeID POPDialectID = resolveTypeIDByName("Q::PLIX::POP::POPDialect");
  return dialect && dialect->getTypeID() == POPDialectID;
}

llvm::StringRef getCalledIntrinsicName(mlir::Operation *op) {
  if (!isPOPOperation(op, POPOperation::CallLLVMIntrinsic))
    return {};
  // A missing attribute, or one that is not a string, also gives an empty name.
  auto name = op->getAttrOfType<mlir::StringAttr>(names::IntrinsicName);
  return name ? name.getValue() : llvm::StringRef();
}

} // namespace Q::PLIX
