//===- PLIX/lowering/metal/MetalPatterns.h - Apple GPU patterns -*- C++ -*-===//
//
// The conversion patterns of the Metal lowering, added by its populate
// operations: rounding to "llvm.rint", and minimum, maximum and conversions
// to AIR functions declared through the module's symbol table. Internal to
// the lowerings.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_LOWERING_METAL_METALPATTERNS_H
#define XELRT_PLIX_LOWERING_METAL_METALPATTERNS_H

#include "PLIX/lowering/DTypeNames.h"
#include "runtime/DType.h"

namespace mlir {
class LLVMTypeConverter;
class RewritePatternSet;
class SymbolTable;
} // namespace mlir

namespace Q::PLIX {

/// "pop.round": the operand for integers, "llvm.rint" for floats.
void populateMetalRoundPattern(mlir::RewritePatternSet &patterns, mlir::LLVMTypeConverter &converter);

/// "pop.min" and "pop.max": "air.min.s", "air.min.u", "air.fmin" and the
/// maximum's names, with the operand types' suffixes.
void populateMetalMinMaxPatterns(mlir::RewritePatternSet &patterns, mlir::LLVMTypeConverter &converter,
                                 mlir::SymbolTable &symbols);

/// "pop.cast": "air.convert.<destination>.<source>".
void populateMetalCastPattern(mlir::RewritePatternSet &patterns, mlir::LLVMTypeConverter &converter,
                              mlir::SymbolTable &symbols);

/// Floating formats narrower than 16 bits: the compiler carries them as
/// integers of their width, so AIR conversion names could not tell the
/// formats apart. Casts from or to them are left to the generic lowering.
inline bool isNarrowFloat(DType dtype) { return isFloatingDType(dtype) && getDTypeBitWidth(dtype) < 16; }

} // namespace Q::PLIX

#endif
