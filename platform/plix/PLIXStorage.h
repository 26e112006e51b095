//===- platform/plix/PLIXStorage.h - Storage of shared types -----*- C++ -*-===//
//
// The storage layouts of the PLIX types and attributes, the POP attributes,
// the element attributes and the debug-information attributes. The kernel
// compiler defines the classes; the runtime library builds and reads the same
// uniqued objects through its own light views, so both sides must agree on
// these layouts and on the keys' equality and hash. Header-only.
//
// Element-type codes are kept as their byte (uint8_t) here.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLATFORM_PLIX_PLIXSTORAGE_H
#define XELRT_PLATFORM_PLIX_PLIXSTORAGE_H

#include "mlir/IR/BuiltinAttributeInterfaces.h"
#include "mlir/IR/BuiltinAttributes.h"
#include "mlir/IR/BuiltinTypeInterfaces.h"
#include "mlir/IR/StorageUniquerSupport.h"
#include "llvm/ADT/APInt.h"
#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/Hashing.h"

#include <cstdint>
#include <cstring>
#include <tuple>

namespace Q::PLIX::detail {

/// Width (index IntegerAttr when known) and element (DTypeConstantAttr when
/// concrete).
struct SIMDTypeStorage : mlir::TypeStorage {
  using KeyTy = std::tuple<mlir::TypedAttr, mlir::TypedAttr>;
  SIMDTypeStorage(mlir::TypedAttr width, mlir::TypedAttr element) : width(width), element(element) {}
  bool operator==(const KeyTy &key) const { return key == KeyTy(width, element); }
  static llvm::hash_code hashKey(const KeyTy &key) { return llvm::hash_value(key); }
  static SIMDTypeStorage *construct(mlir::StorageUniquer::StorageAllocator &allocator, const KeyTy &key) {
    return new (allocator.allocate<SIMDTypeStorage>()) SIMDTypeStorage(std::get<0>(key), std::get<1>(key));
  }
  // The walker and replacer read the parameters through the key.
  KeyTy getAsKey() const { return KeyTy(width, element); }
  mlir::TypedAttr width;
  mlir::TypedAttr element;
};

/// Pointee, address space (IntegerAttr when known) and a flag.
struct PointerTypeStorage : mlir::TypeStorage {
  using KeyTy = std::tuple<mlir::Type, mlir::TypedAttr, bool>;
  PointerTypeStorage(mlir::Type pointee, mlir::TypedAttr addressSpace, bool flag)
      : pointee(pointee), addressSpace(addressSpace), flag(flag) {}
  bool operator==(const KeyTy &key) const { return key == KeyTy(pointee, addressSpace, flag); }
  static llvm::hash_code hashKey(const KeyTy &key) { return llvm::hash_value(key); }
  static PointerTypeStorage *construct(mlir::StorageUniquer::StorageAllocator &allocator, const KeyTy &key) {
    return new (allocator.allocate<PointerTypeStorage>())
        PointerTypeStorage(std::get<0>(key), std::get<1>(key), std::get<2>(key));
  }
  // The walker and replacer read the parameters through the key.
  KeyTy getAsKey() const { return KeyTy(pointee, addressSpace, flag); }
  mlir::Type pointee;
  mlir::TypedAttr addressSpace;
  bool flag;
};

/// One typed attribute: a type given by a parameter.
struct ParamTypeStorage : mlir::TypeStorage {
  using KeyTy = mlir::TypedAttr;
  explicit ParamTypeStorage(mlir::TypedAttr param) : param(param) {}
  bool operator==(const KeyTy &key) const { return key == param; }
  static llvm::hash_code hashKey(const KeyTy &key) { return mlir::hash_value(key); }
  static ParamTypeStorage *construct(mlir::StorageUniquer::StorageAllocator &allocator, const KeyTy &key) {
    return new (allocator.allocate<ParamTypeStorage>()) ParamTypeStorage(key);
  }
  // The walker and replacer read the parameters through the key.
  KeyTy getAsKey() const { return param; }
  mlir::TypedAttr param;
};

/// The field list (a ParamListAttr) first, then a flag.
struct StructTypeStorage : mlir::TypeStorage {
  using KeyTy = std::tuple<mlir::Attribute, bool>;
  StructTypeStorage(mlir::Attribute fields, bool flag) : fields(fields), flag(flag) {}
  bool operator==(const KeyTy &key) const { return key == KeyTy(fields, flag); }
  static llvm::hash_code hashKey(const KeyTy &key) { return llvm::hash_value(key); }
  static StructTypeStorage *construct(mlir::StorageUniquer::StorageAllocator &allocator, const KeyTy &key) {
    return new (allocator.allocate<StructTypeStorage>()) StructTypeStorage(std::get<0>(key), std::get<1>(key));
  }
  // The walker and replacer read the parameters through the key.
  KeyTy getAsKey() const { return KeyTy(fields, flag); }
  mlir::Attribute fields;
  bool flag;
};

/// One element-type code.
struct DTypeConstantAttrStorage : mlir::AttributeStorage {
  using KeyTy = uint8_t;
  explicit DTypeConstantAttrStorage(uint8_t dtype) : dtype(dtype) {}
  bool operator==(const KeyTy &key) const { return key == dtype; }
  static llvm::hash_code hashKey(const KeyTy &key) { return llvm::hash_value(key); }
  static DTypeConstantAttrStorage *construct(mlir::StorageUniquer::StorageAllocator &allocator, const KeyTy &key) {
    return new (allocator.allocate<DTypeConstantAttrStorage>()) DTypeConstantAttrStorage(key);
  }
  uint8_t dtype;
};

/// A list of typed attributes, copied into the context.
struct ParamListAttrStorage : mlir::AttributeStorage {
  using KeyTy = llvm::ArrayRef<mlir::TypedAttr>;
  explicit ParamListAttrStorage(llvm::ArrayRef<mlir::TypedAttr> params) : params(params) {}
  bool operator==(const KeyTy &key) const { return key == params; }
  static llvm::hash_code hashKey(const KeyTy &key) { return llvm::hash_combine_range(key.begin(), key.end()); }
  static ParamListAttrStorage *construct(mlir::StorageUniquer::StorageAllocator &allocator, const KeyTy &key) {
    return new (allocator.allocate<ParamListAttrStorage>()) ParamListAttrStorage(allocator.copyInto(key));
  }
  // The walker and replacer read the parameters through the key.
  KeyTy getAsKey() const { return params; }
  llvm::ArrayRef<mlir::TypedAttr> params;
};

/// A type held as a parameter.
struct TypeParamAttrStorage : mlir::AttributeStorage {
  using KeyTy = mlir::Type;
  explicit TypeParamAttrStorage(mlir::Type type) : type(type) {}
  bool operator==(const KeyTy &key) const { return key == type; }
  static llvm::hash_code hashKey(const KeyTy &key) { return mlir::hash_value(key); }
  static TypeParamAttrStorage *construct(mlir::StorageUniquer::StorageAllocator &allocator, const KeyTy &key) {
    return new (allocator.allocate<TypeParamAttrStorage>()) TypeParamAttrStorage(key);
  }
  // The walker and replacer read the parameters through the key.
  KeyTy getAsKey() const { return type; }
  mlir::Type type;
};

/// One wrapped typed attribute (upcasts and extensions).
struct WrappedAttrStorage : mlir::AttributeStorage {
  using KeyTy = mlir::TypedAttr;
  explicit WrappedAttrStorage(mlir::TypedAttr wrapped) : wrapped(wrapped) {}
  bool operator==(const KeyTy &key) const { return key == wrapped; }
  static llvm::hash_code hashKey(const KeyTy &key) { return mlir::hash_value(key); }
  static WrappedAttrStorage *construct(mlir::StorageUniquer::StorageAllocator &allocator, const KeyTy &key) {
    return new (allocator.allocate<WrappedAttrStorage>()) WrappedAttrStorage(key);
  }
  // The walker and replacer read the parameters through the key.
  KeyTy getAsKey() const { return wrapped; }
  mlir::TypedAttr wrapped;
};

/// A 32-bit number first, then the wrapped typed attribute.
struct SugarAttrStorage : mlir::AttributeStorage {
  using KeyTy = std::tuple<uint32_t, mlir::TypedAttr>;
  SugarAttrStorage(uint32_t number, mlir::TypedAttr wrapped) : number(number), wrapped(wrapped) {}
  bool operator==(const KeyTy &key) const { return key == KeyTy(number, wrapped); }
  static llvm::hash_code hashKey(const KeyTy &key) { return llvm::hash_value(key); }
  static SugarAttrStorage *construct(mlir::StorageUniquer::StorageAllocator &allocator, const KeyTy &key) {
    return new (allocator.allocate<SugarAttrStorage>()) SugarAttrStorage(std::get<0>(key), std::get<1>(key));
  }
  // The walker and replacer read the parameters through the key.
  KeyTy getAsKey() const { return KeyTy(number, wrapped); }
  uint32_t number;
  mlir::TypedAttr wrapped;
};

} // namespace Q::PLIX::detail

namespace Q::PLIX::POP::detail {

/// An element list: IntegerAttrs or POP integer constants.
struct ArrayAttrStorage : mlir::AttributeStorage {
  using KeyTy = llvm::ArrayRef<mlir::Attribute>;
  explicit ArrayAttrStorage(llvm::ArrayRef<mlir::Attribute> elements) : elements(elements) {}
  bool operator==(const KeyTy &key) const { return key == elements; }
  static llvm::hash_code hashKey(const KeyTy &key) { return llvm::hash_combine_range(key.begin(), key.end()); }
  static ArrayAttrStorage *construct(mlir::StorageUniquer::StorageAllocator &allocator, const KeyTy &key) {
    return new (allocator.allocate<ArrayAttrStorage>()) ArrayAttrStorage(allocator.copyInto(key));
  }
  // The walker and replacer read the parameters through the key.
  KeyTy getAsKey() const { return elements; }
  llvm::ArrayRef<mlir::Attribute> elements;
};

/// An arbitrary-precision integer and its element-type code.
struct IntConstantAttrStorage : mlir::AttributeStorage {
  using KeyTy = std::tuple<llvm::APInt, uint8_t>;
  IntConstantAttrStorage(llvm::APInt value, uint8_t dtype) : value(std::move(value)), dtype(dtype) {}
  bool operator==(const KeyTy &key) const {
    const llvm::APInt &other = std::get<0>(key);
    return dtype == std::get<1>(key) && value.getBitWidth() == other.getBitWidth() && value == other;
  }
  static llvm::hash_code hashKey(const KeyTy &key) {
    return llvm::hash_combine(llvm::hash_value(std::get<0>(key)), std::get<1>(key));
  }
  static IntConstantAttrStorage *construct(mlir::StorageUniquer::StorageAllocator &allocator, const KeyTy &key) {
    return new (allocator.allocate<IntConstantAttrStorage>())
        IntConstantAttrStorage(std::get<0>(key), std::get<1>(key));
  }
  llvm::APInt value;
  uint8_t dtype;
};

} // namespace Q::PLIX::POP::detail

namespace Q {

/// One entry of a memory-space attribute.
struct MemorySpaceEntry {
  uint8_t kind;
  uint32_t value;
  friend bool operator==(const MemorySpaceEntry &a, const MemorySpaceEntry &b) {
    return a.kind == b.kind && a.value == b.value;
  }
  friend llvm::hash_code hash_value(const MemorySpaceEntry &entry) {
    return llvm::hash_combine(entry.kind, entry.value);
  }
};

namespace detail {

struct MemorySpaceAttrStorage : mlir::AttributeStorage {
  using KeyTy = llvm::ArrayRef<MemorySpaceEntry>;
  explicit MemorySpaceAttrStorage(llvm::ArrayRef<MemorySpaceEntry> entries) : entries(entries) {}
  bool operator==(const KeyTy &key) const { return key == entries; }
  static llvm::hash_code hashKey(const KeyTy &key) { return llvm::hash_combine_range(key.begin(), key.end()); }
  static MemorySpaceAttrStorage *construct(mlir::StorageUniquer::StorageAllocator &allocator, const KeyTy &key) {
    return new (allocator.allocate<MemorySpaceAttrStorage>()) MemorySpaceAttrStorage(allocator.copyInto(key));
  }
  llvm::ArrayRef<MemorySpaceEntry> entries;
};

/// Raw element bytes and the shaped type they belong to. The bytes are
/// copied into the context, aligned to the element's byte size rounded up to
/// a power of two, so readers may load whole elements in place.
struct PrimitiveArrayAttrStorage : mlir::AttributeStorage {
  using KeyTy = std::tuple<llvm::ArrayRef<char>, mlir::ShapedType>;
  PrimitiveArrayAttrStorage(llvm::ArrayRef<char> bytes, mlir::ShapedType type) : bytes(bytes), type(type) {}
  bool operator==(const KeyTy &key) const {
    llvm::ArrayRef<char> other = std::get<0>(key);
    return type == std::get<1>(key) && bytes.size() == other.size() &&
           (bytes.empty() || std::memcmp(bytes.data(), other.data(), bytes.size()) == 0);
  }
  static llvm::hash_code hashKey(const KeyTy &key) {
    llvm::ArrayRef<char> bytes = std::get<0>(key);
    return llvm::hash_combine(llvm::hash_combine_range(bytes.begin(), bytes.end()), std::get<1>(key));
  }
  static PrimitiveArrayAttrStorage *construct(mlir::StorageUniquer::StorageAllocator &allocator, const KeyTy &key) {
    llvm::ArrayRef<char> bytes = std::get<0>(key);
    mlir::ShapedType type = std::get<1>(key);
    llvm::ArrayRef<char> copy;
    if (!bytes.empty()) {
      size_t alignment = elementAlignment(type);
      char *data = static_cast<char *>(allocator.allocate(bytes.size(), alignment));
      std::memcpy(data, bytes.data(), bytes.size());
      copy = llvm::ArrayRef<char>(data, bytes.size());
    }
    return new (allocator.allocate<PrimitiveArrayAttrStorage>()) PrimitiveArrayAttrStorage(copy, type);
  }
  /// The element's byte size rounded up to a power of two (at least 1).
  static size_t elementAlignment(mlir::ShapedType type) {
    mlir::Type element = type.getElementType();
    uint64_t bits = element.isIntOrIndexOrFloat() ? element.getIntOrFloatBitWidth() : 8;
    if (element.isIndex())
      bits = 64;
    return size_t(llvm::PowerOf2Ceil(std::max<uint64_t>(1, (bits + 7) / 8)));
  }
  llvm::ArrayRef<char> bytes;
  mlir::ShapedType type;
};

/// The shaped type and its PrimitiveArrayAttr.
struct ArrayElementsAttrStorage : mlir::AttributeStorage {
  using KeyTy = std::tuple<mlir::ShapedType, mlir::Attribute>;
  ArrayElementsAttrStorage(mlir::ShapedType type, mlir::Attribute data) : type(type), data(data) {}
  bool operator==(const KeyTy &key) const { return key == KeyTy(type, data); }
  static llvm::hash_code hashKey(const KeyTy &key) { return llvm::hash_value(key); }
  static ArrayElementsAttrStorage *construct(mlir::StorageUniquer::StorageAllocator &allocator, const KeyTy &key) {
    return new (allocator.allocate<ArrayElementsAttrStorage>())
        ArrayElementsAttrStorage(std::get<0>(key), std::get<1>(key));
  }
  mlir::ShapedType type;
  mlir::Attribute data;
};

} // namespace detail
} // namespace Q

namespace Q::DebugInfo::detail {

struct DICompileUnitAttrStorage : mlir::AttributeStorage {
  using KeyTy = std::tuple<uint32_t, mlir::Attribute, mlir::StringAttr, bool, uint64_t, uint64_t>;
  DICompileUnitAttrStorage(uint32_t sourceLanguage, mlir::Attribute file, mlir::StringAttr producer, bool isOptimized,
                           uint64_t emissionKind, uint64_t nameTableKind)
      : sourceLanguage(sourceLanguage), file(file), producer(producer), isOptimized(isOptimized),
        emissionKind(emissionKind), nameTableKind(nameTableKind) {}
  bool operator==(const KeyTy &key) const {
    return key == KeyTy(sourceLanguage, file, producer, isOptimized, emissionKind, nameTableKind);
  }
  static llvm::hash_code hashKey(const KeyTy &key) { return llvm::hash_value(key); }
  static DICompileUnitAttrStorage *construct(mlir::StorageUniquer::StorageAllocator &allocator, const KeyTy &key) {
    return new (allocator.allocate<DICompileUnitAttrStorage>()) DICompileUnitAttrStorage(
        std::get<0>(key), std::get<1>(key), std::get<2>(key), std::get<3>(key), std::get<4>(key), std::get<5>(key));
  }
  uint32_t sourceLanguage;
  mlir::Attribute file;
  mlir::StringAttr producer;
  bool isOptimized;
  uint64_t emissionKind;
  uint64_t nameTableKind;
};

struct DIBasicTypeStorage : mlir::AttributeStorage {
  using KeyTy = std::tuple<mlir::StringAttr, uint64_t, uint32_t, uint32_t>;
  DIBasicTypeStorage(mlir::StringAttr name, uint64_t sizeInBits, uint32_t alignInBits, uint32_t encoding)
      : name(name), sizeInBits(sizeInBits), alignInBits(alignInBits), encoding(encoding) {}
  bool operator==(const KeyTy &key) const { return key == KeyTy(name, sizeInBits, alignInBits, encoding); }
  static llvm::hash_code hashKey(const KeyTy &key) { return llvm::hash_value(key); }
  static DIBasicTypeStorage *construct(mlir::StorageUniquer::StorageAllocator &allocator, const KeyTy &key) {
    return new (allocator.allocate<DIBasicTypeStorage>())
        DIBasicTypeStorage(std::get<0>(key), std::get<1>(key), std::get<2>(key), std::get<3>(key));
  }
  mlir::StringAttr name;
  uint64_t sizeInBits;
  uint32_t alignInBits;
  uint32_t encoding;
};

struct DIMemberTypeStorage : mlir::AttributeStorage {
  using KeyTy = std::tuple<mlir::StringAttr, mlir::Attribute>;
  DIMemberTypeStorage(mlir::StringAttr name, mlir::Attribute baseType) : name(name), baseType(baseType) {}
  bool operator==(const KeyTy &key) const { return key == KeyTy(name, baseType); }
  static llvm::hash_code hashKey(const KeyTy &key) { return llvm::hash_value(key); }
  static DIMemberTypeStorage *construct(mlir::StorageUniquer::StorageAllocator &allocator, const KeyTy &key) {
    return new (allocator.allocate<DIMemberTypeStorage>()) DIMemberTypeStorage(std::get<0>(key), std::get<1>(key));
  }
  mlir::StringAttr name;
  mlir::Attribute baseType;
};

struct DIStructTypeStorage : mlir::AttributeStorage {
  using KeyTy = std::tuple<mlir::StringAttr, llvm::ArrayRef<mlir::Attribute>>;
  DIStructTypeStorage(mlir::StringAttr name, llvm::ArrayRef<mlir::Attribute> elements)
      : name(name), elements(elements) {}
  bool operator==(const KeyTy &key) const { return name == std::get<0>(key) && elements == std::get<1>(key); }
  static llvm::hash_code hashKey(const KeyTy &key) {
    llvm::ArrayRef<mlir::Attribute> elements = std::get<1>(key);
    return llvm::hash_combine(std::get<0>(key), llvm::hash_combine_range(elements.begin(), elements.end()));
  }
  static DIStructTypeStorage *construct(mlir::StorageUniquer::StorageAllocator &allocator, const KeyTy &key) {
    return new (allocator.allocate<DIStructTypeStorage>())
        DIStructTypeStorage(std::get<0>(key), allocator.copyInto(std::get<1>(key)));
  }
  mlir::StringAttr name;
  llvm::ArrayRef<mlir::Attribute> elements;
};

} // namespace Q::DebugInfo::detail

#endif
