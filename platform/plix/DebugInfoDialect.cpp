//===- platform/plix/DebugInfoDialect.cpp - The debug-information dialect: generated definitions and registration
//---===//
//
// Identities stay resolved by name here as in the declarations
// (PLIXDialects.h). One file per dialect: the generated parser and printer
// helpers are file-level statics.
//
//===----------------------------------------------------------------------===//
#include "platform/plix/PLIXDialects.h"

#include "mlir/IR/Builders.h"
#include "mlir/IR/DialectImplementation.h"
#include "llvm/ADT/TypeSwitch.h"

#pragma push_macro("MLIR_DEFINE_EXPLICIT_TYPE_ID")
#undef MLIR_DEFINE_EXPLICIT_TYPE_ID
#define MLIR_DEFINE_EXPLICIT_TYPE_ID(CLASS_NAME) MLIR_DEFINE_EXPLICIT_FALLBACK_TYPE_ID(CLASS_NAME)

#include "platform/plix/DebugInfoDialect.cpp.inc"
#define GET_ATTRDEF_CLASSES
#include "platform/plix/DebugInfoAttrs.cpp.inc"

#pragma pop_macro("MLIR_DEFINE_EXPLICIT_TYPE_ID")

namespace Q::DebugInfo {

void QDIDialect::initialize() {
  addAttributes<
#define GET_ATTRDEF_LIST
#include "platform/plix/DebugInfoAttrs.cpp.inc"
      >();
}

} // namespace Q::DebugInfo
