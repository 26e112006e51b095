//===- platform/plix/PLIXNames.h - Names shared with the compiler -*- C++ -*-===//
//
// The part of the kernel compiler's contract that is names: the qualified
// class names under which MLIR type identities are resolved (both sides call
// the fallback resolver with the same text, so their uniqued types and
// attributes are one and the same), the registered names of the types and
// attributes, and the operation and inherent-attribute names of the POP
// operations the lowerings match. Header-only; no MLIR header needed.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLATFORM_PLIX_PLIXNAMES_H
#define XELRT_PLATFORM_PLIX_PLIXNAMES_H

namespace Q::PLIX::names {

// Dialect namespaces.
inline constexpr const char PLIXDialect[] = "plix";
inline constexpr const char POPDialect[] = "pop";
inline constexpr const char QDialect[] = "q";
inline constexpr const char DebugInfoDialect[] = "qdi";

// Registered type and attribute names (dialect-qualified mnemonics).
inline constexpr const char SIMDType[] = "plix.simd";
inline constexpr const char PointerType[] = "plix.ptr";
inline constexpr const char ParamType[] = "plix.param";
inline constexpr const char StructType[] = "plix.struct";
inline constexpr const char DTypeConstantAttr[] = "plix.dtype";
inline constexpr const char ParamListAttr[] = "plix.params";
inline constexpr const char TypeParamAttr[] = "plix.type";
inline constexpr const char UpcastAttr[] = "plix.upcast";
inline constexpr const char ExtensionAttr[] = "plix.extension";
inline constexpr const char SugarAttr[] = "plix.sugar";
inline constexpr const char POPArrayAttr[] = "pop.array";
inline constexpr const char POPIntConstantAttr[] = "pop.int";
inline constexpr const char MemorySpaceAttr[] = "q.memory_space";
inline constexpr const char PrimitiveArrayAttr[] = "q.primitive_array";
inline constexpr const char ArrayElementsAttr[] = "q.elements";
inline constexpr const char DICompileUnitAttr[] = "qdi.compile_unit";
inline constexpr const char DIBasicType[] = "qdi.basic_type";
inline constexpr const char DIMemberType[] = "qdi.member_type";
inline constexpr const char DIStructType[] = "qdi.struct_type";

// Operations.
inline constexpr const char CastOp[] = "pop.cast";
inline constexpr const char AbsOp[] = "pop.abs";
inline constexpr const char RoundOp[] = "pop.round";
inline constexpr const char MinOp[] = "pop.min";
inline constexpr const char MaxOp[] = "pop.max";
inline constexpr const char CallLLVMIntrinsicOp[] = "pop.call_llvm_intrinsic";
inline constexpr const char AtomicRMWOp[] = "pop.atomic.rmw";
inline constexpr const char AtomicCmpXchgOp[] = "pop.atomic.cmpxchg";
inline constexpr const char AlignedAllocOp[] = "pop.aligned_alloc";
inline constexpr const char AlignedFreeOp[] = "pop.aligned_free";

// Inherent attributes, in their operations' order. The cast's first inherent
// attribute is a unit marker: the cast may round rather than convert exactly.
inline constexpr const char CastApproximate[] = "approximate";
inline constexpr const char IntrinsicName[] = "intrinsic";
inline constexpr const char AtomicKind[] = "kind";
inline constexpr const char AtomicOrdering[] = "ordering";
inline constexpr const char SuccessOrdering[] = "success_ordering";
inline constexpr const char FailureOrdering[] = "failure_ordering";
inline constexpr const char Weak[] = "weak";

} // namespace Q::PLIX::names

/// The qualified class names whose MLIR type identities both sides resolve
/// through the fallback resolver. X(name) for every shared class.
#define XELRT_PLIX_SHARED_CLASSES(X)                                                                                   \
  X(Q::PLIX::SIMDType)                                                                                                 \
  X(Q::PLIX::PointerType)                                                                                              \
  X(Q::PLIX::ParamType)                                                                                                \
  X(Q::PLIX::StructType)                                                                                               \
  X(Q::PLIX::DTypeConstantAttr)                                                                                        \
  X(Q::PLIX::ParamListAttr)                                                                                            \
  X(Q::PLIX::TypeParamAttr)                                                                                            \
  X(Q::PLIX::UpcastAttr)                                                                                               \
  X(Q::PLIX::ExtensionAttr)                                                                                            \
  X(Q::PLIX::SugarAttr)                                                                                                \
  X(Q::PLIX::POP::ArrayAttr)                                                                                           \
  X(Q::PLIX::POP::IntConstantAttr)                                                                                     \
  X(Q::MemorySpaceAttr)                                                                                                \
  X(Q::PrimitiveArrayAttr)                                                                                             \
  X(Q::ArrayElementsAttr)                                                                                              \
  X(Q::DebugInfo::DICompileUnitAttr)                                                                                   \
  X(Q::DebugInfo::DIBasicType)                                                                                         \
  X(Q::DebugInfo::DIMemberType)                                                                                        \
  X(Q::DebugInfo::DIStructType)

#endif
