//===- runtime/MLIRTypeIdentity.cpp - MLIR type identities by name --------===//
#include "runtime/MLIRTypeIdentity.h"

namespace Q {
namespace {

// The registration entry is protected: reach it through a subclass.
struct NameResolver : mlir::detail::FallbackTypeIDResolver {
  static mlir::TypeID resolve(llvm::StringRef name) { return registerImplicitTypeID(name); }
};

} // namespace

mlir::TypeID resolveTypeIDByName(llvm::StringRef qualifiedName) { return NameResolver::resolve(qualifiedName); }

} // namespace Q
