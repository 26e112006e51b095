//===- PLIX/lowering/PLIXTypes.h - Views of the compiler's types -*- C++ -*-===//
//
// The library's own views of the kernel compiler's PLIX types, POP constant
// attributes and memory-space attribute: each is a thin class over the shared
// storage (platform/plix/PLIXStorage.h) whose MLIR identity is resolved by
// the compiler's class name, so a view and the compiler's class name the same
// uniqued object. Building one requires the compiler's dialects to be loaded
// in the context (see isRegisteredType / isRegisteredAttribute).
//
// Internal to the library: the classes are not exported, and hosts use the
// compiler's own classes.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_LOWERING_PLIXTYPES_H
#define XELRT_PLIX_LOWERING_PLIXTYPES_H

#include "runtime/DType.h"
#include "runtime/MLIRTypeIdentity.h"

#include "platform/plix/PLIXNames.h"
#include "platform/plix/PLIXStorage.h"

#include "mlir/IR/Attributes.h"
#include "mlir/IR/Types.h"

namespace Q::PLIX {

// Gives typed read access, and for some classes construction, to the compiler's uniqued types and
// attributes. A get passes its arguments on as the uniquing key, so equal arguments in one context
// yield the same object and comparing handles is enough. The getters read the shared storage
// through getImpl(), which needs a non-null handle. Callers therefore first narrow a generic type
// or attribute with isa or dyn_cast, whose answer rests on the identities bound at the end of the
// header.
class SIMDType : public mlir::Type::TypeBase<SIMDType, mlir::Type, detail::SIMDTypeStorage> {
public:
  using Base::Base;
  static constexpr llvm::StringLiteral name = names::SIMDType;
  static SIMDType get(mlir::MLIRContext *context, mlir::TypedAttr width, mlir::TypedAttr element) {
    return Base::get(context, width, element);
  }
  // Not necessarily an integer: getSIMDWidth answers none when the width is not a known one, so
  // test the attribute's kind before casting it.
  mlir::TypedAttr getWidth() const { return getImpl()->width; }
  mlir::TypedAttr getElement() const { return getImpl()->element; }
};

class PointerType : public mlir::Type::TypeBase<PointerType, mlir::Type, detail::PointerTypeStorage> {
public:
  using Base::Base;
  static constexpr llvm::StringLiteral name = names::PointerType;
  static PointerType get(mlir::MLIRContext *context, mlir::Type pointee, mlir::TypedAttr addressSpace, bool flag) {
    return Base::get(context, pointee, addressSpace, flag);
  }
  mlir::Type getPointee() const { return getImpl()->pointee; }
  // Held as an attribute like the SIMD width, so it need not be a number; getPointerAddressSpace
  // also refuses an integer that does not fit 32 bits.
  mlir::TypedAttr getAddressSpace() const { return getImpl()->addressSpace; }
  bool getFlag() const { return getImpl()->flag; }
};

class ParamType : public mlir::Type::TypeBase<ParamType, mlir::Type, detail::ParamTypeStorage> {
public:
  using Base::Base;
  static constexpr llvm::StringLiteral name = names::ParamType;
  // Wraps a parameter where a type is expected; resolveTypeParam falls back to this when the
  // parameter leads to no held type.
  static ParamType get(mlir::MLIRContext *context, mlir::TypedAttr param) { return Base::get(context, param); }
  mlir::TypedAttr getParam() const { return getImpl()->param; }
};

class StructType : public mlir::Type::TypeBase<StructType, mlir::Type, detail::StructTypeStorage> {
public:
  using Base::Base;
  static constexpr llvm::StringLiteral name = names::StructType;
  // Typed as a plain attribute because the field list need not be a ParamListAttr;
  // getParamListTypes answers none in that case.
  mlir::Attribute getFields() const { return getImpl()->fields; }
  bool getFlag() const { return getImpl()->flag; }
};

class DTypeConstantAttr
    : public mlir::Attribute::AttrBase<DTypeConstantAttr, mlir::Attribute, detail::DTypeConstantAttrStorage> {
public:
  using Base::Base;
  static constexpr llvm::StringLiteral name = names::DTypeConstantAttr;
  // Both overloads end in the same one-byte key, so a DType and its integer code give the same
  // attribute.
  static DTypeConstantAttr get(mlir::MLIRContext *context, DType dtype) { return Base::get(context, uint8_t(dtype)); }
  /// Keeps the low byte of \p code.
  static DTypeConstantAttr get(mlir::MLIRContext *context, int code) { return Base::get(context, uint8_t(code)); }
  DType getDType() const { return DType(getImpl()->dtype); }
};

class ParamListAttr : public mlir::Attribute::AttrBase<ParamListAttr, mlir::Attribute, detail::ParamListAttrStorage> {
public:
  using Base::Base;
  static constexpr llvm::StringLiteral name = names::ParamListAttr;
  // The array lives in the uniqued storage, so it stays valid as long as the context does and must
  // not be modified.
  llvm::ArrayRef<mlir::TypedAttr> getParams() const { return getImpl()->params; }
};

class TypeParamAttr : public mlir::Attribute::AttrBase<TypeParamAttr, mlir::Attribute, detail::TypeParamAttrStorage> {
public:
  using Base::Base;
  static constexpr llvm::StringLiteral name = names::TypeParamAttr;
  mlir::Type getType() const { return getImpl()->type; }
};

// Has the same storage class as ExtensionAttr; only the class identity tells the two apart, so a
// cast to one never accepts the other.
class UpcastAttr : public mlir::Attribute::AttrBase<UpcastAttr, mlir::Attribute, detail::WrappedAttrStorage> {
public:
  using Base::Base;
  static constexpr llvm::StringLiteral name = names::UpcastAttr;
  mlir::TypedAttr getWrapped() const { return getImpl()->wrapped; }
};

class ExtensionAttr : public mlir::Attribute::AttrBase<ExtensionAttr, mlir::Attribute, detail::WrappedAttrStorage> {
public:
  using Base::Base;
  static constexpr llvm::StringLiteral name = names::ExtensionAttr;
  mlir::TypedAttr getWrapped() const { return getImpl()->wrapped; }
};

class SugarAttr : public mlir::Attribute::AttrBase<SugarAttr, mlir::Attribute, detail::SugarAttrStorage> {
public:
  using Base::Base;
  static constexpr llvm::StringLiteral name = names::SugarAttr;
  // stripSugar compares this with 2 when onlyMultiple is set: sugar with number 1 then stays,
  // sugar with number 2 is unwrapped.
  uint32_t getNumber() const { return getImpl()->number; }
  mlir::TypedAttr getWrapped() const { return getImpl()->wrapped; }
};

namespace POP {

// Elements are untyped attributes, so a reader checks each one's kind. Code inside namespace POP
// that means the builtin array must write mlir::ArrayAttr.
class ArrayAttr : public mlir::Attribute::AttrBase<ArrayAttr, mlir::Attribute, detail::ArrayAttrStorage> {
public:
  using Base::Base;
  static constexpr llvm::StringLiteral name = names::POPArrayAttr;
  llvm::ArrayRef<mlir::Attribute> getElements() const { return getImpl()->elements; }
};

class IntConstantAttr
    : public mlir::Attribute::AttrBase<IntConstantAttr, mlir::Attribute, detail::IntConstantAttrStorage> {
public:
  using Base::Base;
  static constexpr llvm::StringLiteral name = names::POPIntConstantAttr;
  // An APInt carries a bit width but no signedness, so read it together with getDType() before
  // extending or comparing it.
  const llvm::APInt &getValue() const { return getImpl()->value; }
  DType getDType() const { return DType(getImpl()->dtype); }
};

} // namespace POP
} // namespace Q::PLIX

namespace Q {

// Declared in Q rather than Q::PLIX, and its identity line below must use that same qualified
// name.
class MemorySpaceAttr
    : public mlir::Attribute::AttrBase<MemorySpaceAttr, mlir::Attribute, detail::MemorySpaceAttrStorage> {
public:
  using Base::Base;
  static constexpr llvm::StringLiteral name = PLIX::names::MemorySpaceAttr;
  llvm::ArrayRef<MemorySpaceEntry> getEntries() const { return getImpl()->entries; }
};

} // namespace Q

// Written at global scope with full names. A view added above needs a line here as well, because
// isa and dyn_cast compare these identities.
XELRT_TYPE_ID_BY_NAME(Q::PLIX::SIMDType)
XELRT_TYPE_ID_BY_NAME(Q::PLIX::PointerType)
XELRT_TYPE_ID_BY_NAME(Q::PLIX::ParamType)
XELRT_TYPE_ID_BY_NAME(Q::PLIX::StructType)
XELRT_TYPE_ID_BY_NAME(Q::PLIX::DTypeConstantAttr)
XELRT_TYPE_ID_BY_NAME(Q::PLIX::ParamListAttr)
XELRT_TYPE_ID_BY_NAME(Q::PLIX::TypeParamAttr)
XELRT_TYPE_ID_BY_NAME(Q::PLIX::UpcastAttr)
XELRT_TYPE_ID_BY_NAME(Q::PLIX::ExtensionAttr)
XELRT_TYPE_ID_BY_NAME(Q::PLIX::SugarAttr)
XELRT_TYPE_ID_BY_NAME(Q::PLIX::POP::ArrayAttr)
XELRT_TYPE_ID_BY_NAME(Q::PLIX::POP::IntConstantAttr)
XELRT_TYPE_ID_BY_NAME(Q::MemorySpaceAttr)

#endif
