//===- platform/plix/Accessors.cpp - Parameters read from shared storage --===//
//
// The storage classes are the shared ones of PLIXStorage.h, so ODS leaves the
// parameter accessors to us: each reads its field.
//
//===----------------------------------------------------------------------===//
#include "platform/plix/PLIXDialects.h"

// Supplies the getter bodies for the dialects' types and attributes. Each line of the list expands
// to one const member function that goes through getImpl() to the uniqued storage object and
// returns one field by value, so no getter computes or checks anything. The list therefore ties
// three things together: the accessor that the generated class declares, its return type, and the
// field name in the storage struct. Renaming or retyping a storage field means changing its line
// here as well.
#define PARAMETER(CLASS, TYPE, GETTER, FIELD)                                                                          \
  TYPE CLASS::GETTER() const { return getImpl()->FIELD; }

namespace Q {

// Class names are written relative to namespace Q, which is why the expansions must stay inside
// it. An ArrayRef result is only a view of the elements that the storage copied into the MLIR
// context, so it must not outlive that context, whereas an APInt result is a full copy. A type
// with a comma outside parentheses would be split into two macro arguments.
PARAMETER(PLIX::SIMDType, mlir::TypedAttr, getWidth, width)
PARAMETER(PLIX::SIMDType, mlir::TypedAttr, getElement, element)
PARAMETER(PLIX::PointerType, mlir::Type, getPointee, pointee)
PARAMETER(PLIX::PointerType, mlir::TypedAttr, getAddressSpace, addressSpace)
PARAMETER(PLIX::PointerType, bool, getFlag, flag)
PARAMETER(PLIX::ParamType, mlir::TypedAttr, getParam, param)
PARAMETER(PLIX::StructType, mlir::Attribute, getFields, fields)
PARAMETER(PLIX::StructType, bool, getFlag, flag)
PARAMETER(PLIX::DTypeConstantAttr, uint8_t, getDtype, dtype)
PARAMETER(PLIX::ParamListAttr, llvm::ArrayRef<mlir::TypedAttr>, getParams, params)
PARAMETER(PLIX::TypeParamAttr, mlir::Type, getType, type)
PARAMETER(PLIX::UpcastAttr, mlir::TypedAttr, getWrapped, wrapped)
PARAMETER(PLIX::ExtensionAttr, mlir::TypedAttr, getWrapped, wrapped)
PARAMETER(PLIX::SugarAttr, uint32_t, getNumber, number)
PARAMETER(PLIX::SugarAttr, mlir::TypedAttr, getWrapped, wrapped)
PARAMETER(PLIX::POP::ArrayAttr, llvm::ArrayRef<mlir::Attribute>, getElements, elements)
PARAMETER(PLIX::POP::IntConstantAttr, llvm::APInt, getValue, value)
PARAMETER(PLIX::POP::IntConstantAttr, uint8_t, getDtype, dtype)
PARAMETER(MemorySpaceAttr, llvm::ArrayRef<MemorySpaceEntry>, getEntries, entries)
PARAMETER(PrimitiveArrayAttr, llvm::ArrayRef<char>, getBytes, bytes)
PARAMETER(PrimitiveArrayAttr, mlir::ShapedType, getType, type)
PARAMETER(ArrayElementsAttr, mlir::ShapedType, getType, type)
PARAMETER(ArrayElementsAttr, mlir::Attribute, getData, data)
PARAMETER(DebugInfo::DICompileUnitAttr, uint32_t, getSourceLanguage, sourceLanguage)
PARAMETER(DebugInfo::DICompileUnitAttr, mlir::Attribute, getFile, file)
PARAMETER(DebugInfo::DICompileUnitAttr, mlir::StringAttr, getProducer, producer)
PARAMETER(DebugInfo::DICompileUnitAttr, bool, getIsOptimized, isOptimized)
PARAMETER(DebugInfo::DICompileUnitAttr, uint64_t, getEmissionKind, emissionKind)
PARAMETER(DebugInfo::DICompileUnitAttr, uint64_t, getNameTableKind, nameTableKind)
PARAMETER(DebugInfo::DIBasicType, mlir::StringAttr, getName, name)
PARAMETER(DebugInfo::DIBasicType, uint64_t, getSizeInBits, sizeInBits)
PARAMETER(DebugInfo::DIBasicType, uint32_t, getAlignInBits, alignInBits)
PARAMETER(DebugInfo::DIBasicType, uint32_t, getEncoding, encoding)
PARAMETER(DebugInfo::DIMemberType, mlir::StringAttr, getName, name)
PARAMETER(DebugInfo::DIMemberType, mlir::Attribute, getBaseType, baseType)
PARAMETER(DebugInfo::DIStructType, mlir::StringAttr, getName, name)
PARAMETER(DebugInfo::DIStructType, llvm::ArrayRef<mlir::Attribute>, getElements, elements)

} // namespace Q
