//===- PLIX/lowering/DebugInfo.cpp - Debug-information attributes ---------===//
//
// Views of the compiler's debug-information attributes over the shared
// storage, identities resolved by the compiler's class names (as the PLIX
// views of PLIXTypes.h).
//
//===----------------------------------------------------------------------===//
#include "PLIX/lowering/DebugInfo.h"

#include "runtime/MLIRTypeIdentity.h"

#include "platform/plix/PLIXNames.h"
#include "platform/plix/PLIXStorage.h"

namespace Q::DebugInfo {

// Builds debug-information attributes and reads compile units back through local view classes over
// storage shared with the kernel compiler. A builder takes its context from an argument, checks
// that the compiler has registered the attribute there, interns the strings and asks the context
// for the uniqued attribute. The readers go through compileUnitParameters, which turns a null or
// foreign attribute into a null pointer, and each reader then supplies its own default. Nothing is
// kept here between calls; the context owns the results.
class DICompileUnitAttr
    : public mlir::Attribute::AttrBase<DICompileUnitAttr, mlir::Attribute, detail::DICompileUnitAttrStorage> {
public:
  using Base::Base;
  static constexpr llvm::StringLiteral name = PLIX::names::DICompileUnitAttr;
  static DICompileUnitAttr get(mlir::MLIRContext *context, uint32_t sourceLanguage, mlir::Attribute file,
                               mlir::StringAttr producer, bool isOptimized, uint64_t emissionKind,
                               uint64_t nameTableKind) {
    return Base::get(context, sourceLanguage, file, producer, isOptimized, emissionKind, nameTableKind);
  }
  // The reference points into storage owned by the context, so it outlives this small handle
  // object.
  const detail::DICompileUnitAttrStorage &parameters() const { return *getImpl(); }
};

// Unlike the compile unit, this view and the two after it have no parameter accessor: they serve
// only to build attributes.
class DIBasicType : public mlir::Attribute::AttrBase<DIBasicType, mlir::Attribute, detail::DIBasicTypeStorage> {
public:
  using Base::Base;
  static constexpr llvm::StringLiteral name = PLIX::names::DIBasicType;
  static DIBasicType get(mlir::MLIRContext *context, mlir::StringAttr name, uint64_t sizeInBits, uint32_t alignInBits,
                         uint32_t encoding) {
    return Base::get(context, name, sizeInBits, alignInBits, encoding);
  }
};

// Holds a name and a type attribute; no offset or size is stored with the member.
class DIMemberType : public mlir::Attribute::AttrBase<DIMemberType, mlir::Attribute, detail::DIMemberTypeStorage> {
public:
  using Base::Base;
  static constexpr llvm::StringLiteral name = PLIX::names::DIMemberType;
  static DIMemberType get(mlir::MLIRContext *context, mlir::StringAttr name, mlir::Attribute baseType) {
    return Base::get(context, name, baseType);
  }
};

// The elements are plain attributes, so nothing in this view checks that they are member types.
class DIStructType : public mlir::Attribute::AttrBase<DIStructType, mlir::Attribute, detail::DIStructTypeStorage> {
public:
  using Base::Base;
  static constexpr llvm::StringLiteral name = PLIX::names::DIStructType;
  static DIStructType get(mlir::MLIRContext *context, mlir::StringAttr name, llvm::ArrayRef<mlir::Attribute> elements) {
    return Base::get(context, name, elements);
  }
};

} // namespace Q::DebugInfo

// These lines stand outside the namespaces and use fully qualified names. Each view class needs
// its own line, since its identity must match the compiler's class, not this local one.
XELRT_TYPE_ID_BY_NAME(Q::DebugInfo::DICompileUnitAttr)
XELRT_TYPE_ID_BY_NAME(Q::DebugInfo::DIBasicType)
XELRT_TYPE_ID_BY_NAME(Q::DebugInfo::DIMemberType)
XELRT_TYPE_ID_BY_NAME(Q::DebugInfo::DIStructType)

namespace Q::PLIX {

using namespace Q::DebugInfo;

mlir::Attribute makeDICompileUnit(uint32_t sourceLanguage, mlir::Attribute file, llvm::StringRef producer,
                                  bool isOptimized, uint64_t emissionKind, uint64_t nameTableKind) {
  // The file is the only source of the context, so this test must come before getContext.
  if (!file)
    return {};
  mlir::MLIRContext *context = file.getContext();
  // Creating an attribute whose storage is not registered in the context is an error in MLIR, so
  // the check has to precede get.
  if (!isRegisteredAttribute<DICompileUnitAttr>(context))
    return {};
  // StringAttr::get copies the producer text into the context, so the caller's buffer may go away
  // afterwards.
  return DICompileUnitAttr::get(context, sourceLanguage, file, mlir::StringAttr::get(context, producer), isOptimized,
                                emissionKind, nameTableKind);
}

namespace {

// The returned pointer stays valid after the local handle is gone, because it refers to the
// context's storage. Callers must test it for null.
const Q::DebugInfo::detail::DICompileUnitAttrStorage *compileUnitParameters(mlir::Attribute attribute) {
  auto unit = llvm::dyn_cast_or_null<DICompileUnitAttr>(attribute);
  return unit ? &unit.parameters() : nullptr;
}

} // namespace

uint32_t getDICompileUnitSourceLanguage(mlir::Attribute unit) {
  auto *parameters = compileUnitParameters(unit);
  return parameters ? parameters->sourceLanguage : 0;
}

mlir::Attribute getDICompileUnitFile(mlir::Attribute unit) {
  auto *parameters = compileUnitParameters(unit);
  return parameters ? parameters->file : mlir::Attribute();
}

mlir::StringAttr getDICompileUnitProducer(mlir::Attribute unit) {
  auto *parameters = compileUnitParameters(unit);
  return parameters ? parameters->producer : mlir::StringAttr();
}

bool getDICompileUnitIsOptimized(mlir::Attribute unit) {
  auto *parameters = compileUnitParameters(unit);
  return parameters && parameters->isOptimized;
}

// A result of 0 is ambiguous: it is both the default for other attributes and the kind that means
// no debug information.
uint64_t getDICompileUnitEmissionKind(mlir::Attribute unit) {
  auto *parameters = compileUnitParameters(unit);
  return parameters ? parameters->emissionKind : 0;
}

uint64_t getDICompileUnitNameTableKind(mlir::Attribute unit) {
  auto *parameters = compileUnitParameters(unit);
  return parameters ? parameters->nameTableKind : 0;
}

// Takes the context explicitly because neither the name nor the numbers carry one. The encoding is
// fixed to unsigned, so a signed or floating base type cannot be described through this function.
mlir::Attribute makeDIBasicType(mlir::MLIRContext *context, llvm::StringRef name, uint64_t sizeInBits,
                                uint32_t alignInBits) {
  if (!context || !isRegisteredAttribute<DIBasicType>(context))
    return {};
  return DIBasicType::get(context, mlir::StringAttr::get(context, name), sizeInBits, alignInBits, DIEncodingUnsigned);
}

// A null base type gives a null result, so a failed makeDIBasicType can be passed straight in and
// the failure carries through.
mlir::Attribute makeDIMemberType(llvm::StringRef name, mlir::Attribute baseType) {
  if (!baseType)
    return {};
  mlir::MLIRContext *context = baseType.getContext();
  if (!isRegisteredAttribute<DIMemberType>(context))
    return {};
  return DIMemberType::get(context, mlir::StringAttr::get(context, name), baseType);
}

mlir::Attribute makeDIStructType(mlir::StringAttr name, const mlir::Attribute *members, size_t count) {
  // A null array is accepted when the count is zero, which gives a struct without members. Null
  // entries inside the array are not looked for.
  if (!name || (count && !members))
    return {};
  mlir::MLIRContext *context = name.getContext();
  if (!isRegisteredAttribute<DIStructType>(context))
    return {};
  return DIStructType::get(context, name, llvm::ArrayRef<mlir::Attribute>(members, count));
}

} // namespace Q::PLIX
