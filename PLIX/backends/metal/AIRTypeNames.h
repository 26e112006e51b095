//===- PLIX/backends/metal/AIRTypeNames.h - Metal's names of element types -*- C++ -*-===//
#ifndef XELRT_PLIX_BACKENDS_METAL_AIRTYPENAMES_H
#define XELRT_PLIX_BACKENDS_METAL_AIRTYPENAMES_H

#include "llvm/ADT/StringRef.h"
#include "llvm/IR/DerivedTypes.h"

namespace Q::PLIX {

/// The name AIR's argument records give an element type: "float", "half",
/// "char", "short", "int" and "long", and "void" for anything else.
inline llvm::StringRef getAIRElementTypeName(const llvm::Type *type) {
  if (type->isFloatTy())
    return "float";
  if (type->isHalfTy())
    return "half";
  if (auto *integer = llvm::dyn_cast<llvm::IntegerType>(type))
    switch (integer->getBitWidth()) {
    case 8:
      return "char";
    case 16:
      return "short";
    case 32:
      return "int";
    case 64:
      return "long";
    }
  return "void";
}

} // namespace Q::PLIX

#endif
