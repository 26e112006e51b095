//===- platform/plix/PLIXDialects.h - The compiler's dialects ----*- C++ -*-===//
//
// The ODS classes of the POP, PLIX, Q and debug-information dialects. Their
// MLIR type identities are resolved by qualified class name (the fallback
// resolver), so the runtime library, which builds the same uniqued objects
// through its own views, meets exactly these types and attributes. Only the
// generated code is switched to name-resolved identities.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLATFORM_PLIX_PLIXDIALECTS_H
#define XELRT_PLATFORM_PLIX_PLIXDIALECTS_H

#include "platform/plix/PLIXStorage.h"

#include "mlir/Bytecode/BytecodeOpInterface.h"
#include "mlir/IR/Attributes.h"
#include "mlir/IR/BuiltinAttributeInterfaces.h"
#include "mlir/IR/BuiltinTypes.h"
#include "mlir/IR/Dialect.h"
#include "mlir/IR/OpDefinition.h"
#include "mlir/IR/OpImplementation.h"
#include "llvm/ADT/Sequence.h"

#pragma push_macro("MLIR_DECLARE_EXPLICIT_TYPE_ID")
#undef MLIR_DECLARE_EXPLICIT_TYPE_ID
#define MLIR_DECLARE_EXPLICIT_TYPE_ID(CLASS_NAME) MLIR_DECLARE_EXPLICIT_FALLBACK_TYPE_ID(CLASS_NAME)

#include "platform/plix/PLIXDialect.h.inc"
#define GET_TYPEDEF_CLASSES
#include "platform/plix/PLIXTypes.h.inc"
#define GET_ATTRDEF_CLASSES
#include "platform/plix/PLIXAttrs.h.inc"

#include "platform/plix/POPDialect.h.inc"
#define GET_ATTRDEF_CLASSES
#include "platform/plix/POPAttrs.h.inc"
#define GET_OP_CLASSES
#include "platform/plix/POPOps.h.inc"

#include "platform/plix/QDialect.h.inc"
#define GET_ATTRDEF_CLASSES
#include "platform/plix/QAttrs.h.inc"

#include "platform/plix/DebugInfoDialect.h.inc"
#define GET_ATTRDEF_CLASSES
#include "platform/plix/DebugInfoAttrs.h.inc"

#pragma pop_macro("MLIR_DECLARE_EXPLICIT_TYPE_ID")

#endif
