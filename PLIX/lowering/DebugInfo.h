//===- PLIX/lowering/DebugInfo.h - Debug-information attributes --*- C++ -*-===//
//
// The kernel compiler describes kernel debug information with four
// attributes of its own: a compile unit and basic, member and struct types.
// These functions build them (uniqued in the context: equal parameters give
// the same attribute) and read the compile unit back. Builders return null
// when the compiler's debug-information dialect is not loaded in the context.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_LOWERING_DEBUGINFO_H
#define XELRT_PLIX_LOWERING_DEBUGINFO_H

#include "runtime/Export.h"

#include "mlir/IR/Attributes.h"
#include "mlir/IR/BuiltinAttributes.h"
#include "llvm/ADT/StringRef.h"

#include <cstddef>
#include <cstdint>

namespace Q::PLIX {

/// A compile unit in the context of \p file. Emission kinds are numbered as
/// LLVM's (0 none, 1 full, 2 line tables only, 3 debug directives only), and
/// so are name-table kinds.
XELRT_API mlir::Attribute makeDICompileUnit(uint32_t sourceLanguage, mlir::Attribute file, llvm::StringRef producer,
                                            bool isOptimized, uint64_t emissionKind, uint64_t nameTableKind);

/// The compile unit's parameters; zero, null or false for any other attribute.
XELRT_API uint32_t getDICompileUnitSourceLanguage(mlir::Attribute compileUnit);
XELRT_API mlir::Attribute getDICompileUnitFile(mlir::Attribute compileUnit);
XELRT_API mlir::StringAttr getDICompileUnitProducer(mlir::Attribute compileUnit);
XELRT_API bool getDICompileUnitIsOptimized(mlir::Attribute compileUnit);
XELRT_API uint64_t getDICompileUnitEmissionKind(mlir::Attribute compileUnit);
XELRT_API uint64_t getDICompileUnitNameTableKind(mlir::Attribute compileUnit);

/// DWARF's encoding of unsigned base types.
inline constexpr uint32_t DIEncodingUnsigned = 7;

/// An unsigned basic type.
XELRT_API mlir::Attribute makeDIBasicType(mlir::MLIRContext *context, llvm::StringRef name, uint64_t sizeInBits,
                                          uint32_t alignInBits);
/// A struct member of \p baseType, in its context.
XELRT_API mlir::Attribute makeDIMemberType(llvm::StringRef name, mlir::Attribute baseType);
/// A struct of \p count members, in the context of \p name; the members are
/// copied.
XELRT_API mlir::Attribute makeDIStructType(mlir::StringAttr name, const mlir::Attribute *members, size_t count);

} // namespace Q::PLIX

#endif
