//===- PLIX/lowering/metal/MetalPatterns.h - Apple GPU patterns -*- C++ -*-===//
//
// The conversion patterns of the Metal lowering, added by its populate
// operations: rounding to "llvm.rint"; minimum, maximum, conversions,
// atomics and calls of "llvm.air." intrinsics to AIR functions declared
// through the module's symbol table; and the checks of the atomics' contract.
// Internal to the lowerings (exported for their tests).
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_LOWERING_METAL_METALPATTERNS_H
#define XELRT_PLIX_LOWERING_METAL_METALPATTERNS_H

#include "PLIX/lowering/DTypeNames.h"
#include "PLIX/lowering/TargetLowering.h"
#include "runtime/DType.h"
#include "runtime/Export.h"

#include "mlir/Support/LLVM.h"
#include "mlir/Support/LogicalResult.h"

namespace mlir {
class LLVMTypeConverter;
class Operation;
class RewritePatternSet;
class SymbolTable;
class Type;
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

/// "pop.call_llvm_intrinsic" of a name beginning "llvm.air.": a call of the
/// AIR function of the name without "llvm.", with PLIX struct operands
/// flattened into their fields; textures and simdgroup matrices get their
/// type suffixes.
void populateMetalIntrinsicCallPattern(mlir::RewritePatternSet &patterns, mlir::LLVMTypeConverter &converter,
                                       mlir::SymbolTable &symbols);

/// "pop.atomic.rmw" and "pop.atomic.cmpxchg": "air.atomic.global." and
/// "air.atomic.local." functions.
void populateMetalAtomicPatterns(mlir::RewritePatternSet &patterns, mlir::LLVMTypeConverter &converter,
                                 mlir::SymbolTable &symbols);

/// 32-bit element types (address-sized ones only where pointers are 32 bits
/// wide); otherwise an error on \p op.
XELRT_API mlir::LogicalResult verifyAIRAtomicType(mlir::Operation *op, DType dtype, TargetDescriptionHandle target);
/// Relaxed orderings (codes up to 2); otherwise an error on \p op naming the
/// ordering.
XELRT_API mlir::LogicalResult verifyAIRAtomicOrdering(mlir::Operation *op, int64_t ordering);
/// 1 (global) for address spaces 0 and 1, 3 (local) for 3; otherwise an error
/// on \p op. Fails without one when \p pointerType is no PLIX pointer.
XELRT_API mlir::FailureOr<unsigned> getAIRAtomicAddressSpace(mlir::Operation *op, mlir::Type pointerType);

/// Floating formats narrower than 16 bits: the compiler carries them as
/// integers of their width, so AIR conversion names could not tell the
/// formats apart. Casts from or to them are left to the generic lowering.
inline bool isNarrowFloat(DType dtype) { return isFloatingDType(dtype) && getDTypeBitWidth(dtype) < 16; }

} // namespace Q::PLIX

#endif
