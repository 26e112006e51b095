//===- QDialect.td - Element and memory-space attributes -----*- tablegen -*-===//
//
// Attributes of the kernel compiler's own namespace: raw constant elements
// (which the runtime library builds) and memory-space lists.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_Q_DIALECT_TD
#define XELRT_Q_DIALECT_TD

include "mlir/IR/AttrTypeBase.td"
include "mlir/IR/BuiltinAttributeInterfaces.td"
include "mlir/IR/DialectBase.td"

def Q_Dialect : Dialect {
  let name = "q";
  let cppNamespace = "::Q";
  let useDefaultAttributePrinterParser = 1;
}

class Q_Attr<string name, string storage, string attrMnemonic, list<Trait> traits = []>
    : AttrDef<Q_Dialect, name, traits> {
  let mnemonic = attrMnemonic;
  let storageClass = storage;
  let storageNamespace = "detail";
  let genStorageClass = 0;
}

def Q_MemorySpaceAttr : Q_Attr<"MemorySpace", "MemorySpaceAttrStorage", "memory_space"> {
  let summary = "memory-space entries: a kind and a 32-bit value each";
  let parameters = (ins ArrayRefParameter<"::Q::MemorySpaceEntry">:$entries);
  let hasCustomAssemblyFormat = 1;
}

def Q_PrimitiveArrayAttr : Q_Attr<"PrimitiveArray", "PrimitiveArrayAttrStorage", "primitive_array"> {
  let summary = "raw little-endian element bytes of a shaped type";
  let parameters = (ins ArrayRefParameter<"char">:$bytes, "::mlir::ShapedType":$type);
  let hasCustomAssemblyFormat = 1;
}

def Q_ArrayElementsAttr : Q_Attr<"ArrayElements", "ArrayElementsAttrStorage", "elements",
                                 [ElementsAttrInterface]> {
  let summary = "constant elements of a shaped type held as raw bytes";
  let parameters = (ins AttributeSelfTypeParameter<"", "::mlir::ShapedType">:$type,
                        "::mlir::Attribute":$data);
  let hasCustomAssemblyFormat = 1;
  let extraClassDeclaration = [{
    using ContiguousIterableTypesT = std::tuple<>;
    using NonContiguousIterableTypesT = std::tuple<::mlir::Attribute, ::llvm::APFloat, ::llvm::APInt>;
    /// The raw bytes; one element's worth when all elements are equal.
    ::llvm::ArrayRef<char> getBytes() const;
    bool isSplat() const;
    /// Element \p index as an attribute of the element type, and as bits.
    ::mlir::Attribute getElementAttr(int64_t index) const;
    ::llvm::APInt getElementBits(int64_t index) const;
    ::llvm::APFloat getElementFloat(int64_t index) const;
    auto try_value_begin_impl(OverloadToken<::mlir::Attribute>) const {
      auto it = ::llvm::map_range(::llvm::seq<int64_t>(0, getType().getNumElements()),
                                  [self = *this](int64_t i) { return self.getElementAttr(i); }).begin();
      return ::mlir::FailureOr<decltype(it)>(std::move(it));
    }
    auto try_value_begin_impl(OverloadToken<::llvm::APInt>) const {
      auto it = ::llvm::map_range(::llvm::seq<int64_t>(0, getType().getNumElements()),
                                  [self = *this](int64_t i) { return self.getElementBits(i); }).begin();
      return ::mlir::FailureOr<decltype(it)>(std::move(it));
    }
    auto try_value_begin_impl(OverloadToken<::llvm::APFloat>) const {
      auto it = ::llvm::map_range(::llvm::seq<int64_t>(0, getType().getNumElements()),
                                  [self = *this](int64_t i) { return self.getElementFloat(i); }).begin();
      if (!::llvm::isa<::mlir::FloatType>(getType().getElementType()))
        return ::mlir::FailureOr<decltype(it)>(::mlir::failure());
      return ::mlir::FailureOr<decltype(it)>(std::move(it));
    }
  }];
}

#endif
