//===- runtime/MLIRTypeIdentity.h - MLIR type identities by name -*- C++ -*-===//
//
// Types, attributes and operations that the kernel compiler defines are
// recognised by MLIR type identities obtained from their qualified class
// names through MLIR's process-wide fallback registry: the compiler resolves
// the same names, so both sides meet the same identity and the same uniqued
// objects without linking each other.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_RUNTIME_MLIRTYPEIDENTITY_H
#define XELRT_RUNTIME_MLIRTYPEIDENTITY_H

#include "runtime/Export.h"

#include "mlir/IR/AttributeSupport.h"
#include "mlir/IR/TypeSupport.h"
#include "mlir/Support/TypeID.h"
#include "llvm/ADT/StringRef.h"

namespace Q {

/// The process-wide identity registered for \p qualifiedName (for example
/// "Q::PLIX::SIMDType"). Equal names give equal identities in every library.
XELRT_API mlir::TypeID resolveTypeIDByName(llvm::StringRef qualifiedName);

/// Whether \p context knows the attribute or type class T (by its registered
/// name, T::name) under T's identity: building one that is not registered
/// would end the process.
template <typename T> bool isRegisteredAttribute(mlir::MLIRContext *context) {
  auto abstract = mlir::AbstractAttribute::lookup(T::name, context);
  return abstract && abstract->get().getTypeID() == T::getTypeID();
}
template <typename T> bool isRegisteredType(mlir::MLIRContext *context) {
  auto abstract = mlir::AbstractType::lookup(T::name, context);
  return abstract && abstract->get().getTypeID() == T::getTypeID();
}

} // namespace Q

/// Gives CLASS (a fully qualified name, spelled as the compiler spells it) the
/// identity resolved by that name, once per process. Use at global scope.
#define XELRT_TYPE_ID_BY_NAME(CLASS)                                                                                   \
  namespace mlir::detail {                                                                                             \
  template <> class TypeIDResolver<CLASS> {                                                                            \
  public:                                                                                                              \
    static TypeID resolveTypeID() {                                                                                    \
      static const TypeID id = ::Q::resolveTypeIDByName(#CLASS);                                                       \
      return id;                                                                                                       \
    }                                                                                                                  \
  };                                                                                                                   \
  }

#endif
