//===- PLIX/lowering/PLIXHelpers.h - Building and reading PLIX types -*- C++ -*-===//
//
// Free functions the target lowerings share to build and read the kernel
// compiler's PLIX types and attributes: SIMD and pointer types, element-type
// parameters, struct field lists, type parameters under sugar, integer-or-pair
// attributes, and conversion-cast pairs that lead back to their start.
//
// Builders return a null type when the compiler's dialects are not loaded in
// the context; readers answer "none" for anything that is not what they read.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_LOWERING_PLIXHELPERS_H
#define XELRT_PLIX_LOWERING_PLIXHELPERS_H

#include "runtime/DType.h"
#include "runtime/Export.h"
#include "runtime/Result.h"

#include "platform/plix/PLIXStorage.h"

#include "mlir/IR/Value.h"
#include "llvm/ADT/SmallVector.h"

#include <cstdint>
#include <optional>
#include <utility>

namespace Q::PLIX {

/// The SIMD type of \p count lanes of \p dtype (width an index IntegerAttr,
/// element a DTypeConstantAttr).
XELRT_API mlir::Type makeSIMDType(mlir::MLIRContext *context, int64_t count, DType dtype);
/// The PLIX pointer to \p pointee in \p addressSpace (an index IntegerAttr).
XELRT_API mlir::Type getPointerTo(mlir::Type pointee, unsigned addressSpace, bool flag);

/// The element of a SIMD type when it is a concrete element type.
XELRT_API std::optional<DType> getDTypeOf(mlir::Type type);
/// The width of a SIMD type when it is a known integer.
XELRT_API std::optional<int64_t> getSIMDWidth(mlir::Type type);
/// The address space of a PLIX pointer type when it is a known integer that
/// fits 32 bits.
XELRT_API std::optional<unsigned> getPointerAddressSpace(mlir::Type pointerType);
/// The flag of a PLIX struct type; false for any other type.
XELRT_API bool getStructTypeFlag(mlir::Type structType);
/// The field types of a PLIX struct type, each through resolveTypeParam; none
/// when its field list is not a parameter list.
XELRT_API std::optional<llvm::SmallVector<mlir::Type>> getParamListTypes(mlir::Type structType);

/// The type a parameter stands for: the type a TypeParamAttr holds, through
/// upcasts and extensions (under sugar); otherwise a ParamType of the
/// parameter itself, sugar included.
XELRT_API mlir::Type resolveTypeParam(mlir::TypedAttr param);
/// Unwraps sugar; with \p onlyMultiple, only sugar whose number is at least 2.
XELRT_API mlir::TypedAttr stripSugar(mlir::TypedAttr param, bool onlyMultiple);

/// An IntegerAttr v, or a POP array of one value v or two values (a, b), as
/// the pair (1, v) or (a, b).
XELRT_API Result<std::pair<int64_t, int64_t>> parseIntegerOrPair(mlir::Attribute attribute);

/// Follows pairs of one-to-one unrealized conversion casts that lead back to
/// the type of \p value, to the value the first pair started from.
XELRT_API mlir::Value stripUnrealizedCastPairs(mlir::Value value);

/// The entries of a memory-space attribute; empty for any other attribute.
XELRT_API llvm::ArrayRef<MemorySpaceEntry> getMemorySpaceEntries(mlir::Attribute attribute);
inline uint8_t getMemorySpaceEntryKind(const MemorySpaceEntry &entry) { return entry.kind; }
/// Kind 2, or kind 3 with a non-zero value.
inline bool hasKind2OrNonZeroKind3(const MemorySpaceEntry &entry) {
  return entry.kind == 2 || (entry.kind == 3 && entry.value != 0);
}

} // namespace Q::PLIX

#endif
