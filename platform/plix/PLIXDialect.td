//===- PLIXDialect.td - PLIX types and attributes ------------*- tablegen -*-===//
//
// The kernel compiler's value types and their parameters. Storage classes
// come from PLIXStorage.h, which the runtime library shares.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_DIALECT_TD
#define XELRT_PLIX_DIALECT_TD

include "mlir/IR/AttrTypeBase.td"
include "mlir/IR/BuiltinAttributeInterfaces.td"
include "mlir/IR/DialectBase.td"

def PLIX_Dialect : Dialect {
  let name = "plix";
  let cppNamespace = "::Q::PLIX";
  let useDefaultTypePrinterParser = 1;
  let useDefaultAttributePrinterParser = 1;
}

class PLIX_Type<string name, string storage, string typeMnemonic>
    : TypeDef<PLIX_Dialect, name> {
  let mnemonic = typeMnemonic;
  let storageClass = storage;
  let storageNamespace = "detail";
  let genStorageClass = 0;
}

class PLIX_Attr<string name, string storage, string attrMnemonic, list<Trait> traits = []>
    : AttrDef<PLIX_Dialect, name, traits> {
  let mnemonic = attrMnemonic;
  let storageClass = storage;
  let storageNamespace = "detail";
  let genStorageClass = 0;
}

def PLIX_SIMDType : PLIX_Type<"SIMD", "SIMDTypeStorage", "simd"> {
  let summary = "a value of `width` lanes of one element type";
  let parameters = (ins "::mlir::TypedAttr":$width, "::mlir::TypedAttr":$element);
  let assemblyFormat = "`<` $width `,` $element `>`";
}

def PLIX_PointerType : PLIX_Type<"Pointer", "PointerTypeStorage", "ptr"> {
  let summary = "a pointer to `pointee` in an address space";
  let parameters = (ins "::mlir::Type":$pointee, "::mlir::TypedAttr":$addressSpace, "bool":$flag);
  let hasCustomAssemblyFormat = 1;
}

def PLIX_ParamType : PLIX_Type<"Param", "ParamTypeStorage", "param"> {
  let summary = "a type given by a type parameter";
  let parameters = (ins "::mlir::TypedAttr":$param);
  let assemblyFormat = "`<` $param `>`";
}

def PLIX_StructType : PLIX_Type<"Struct", "StructTypeStorage", "struct"> {
  let summary = "a struct of the fields of a parameter list";
  let parameters = (ins "::mlir::Attribute":$fields, "bool":$flag);
  let hasCustomAssemblyFormat = 1;
}

def PLIX_DTypeConstantAttr : PLIX_Attr<"DTypeConstant", "DTypeConstantAttrStorage", "dtype",
                                       [TypedAttrInterface]> {
  let summary = "a concrete element type";
  let parameters = (ins "uint8_t":$dtype);
  let hasCustomAssemblyFormat = 1;
  let extraClassDeclaration = [{ ::mlir::Type getType() const; }];
}

def PLIX_ParamListAttr : PLIX_Attr<"ParamList", "ParamListAttrStorage", "params",
                                   [TypedAttrInterface]> {
  let summary = "a list of type parameters";
  let parameters = (ins OptionalArrayRefParameter<"::mlir::TypedAttr">:$params);
  let assemblyFormat = "`<` `[` (`]`) : ($params^ `]`)? `>`";
  let extraClassDeclaration = [{ ::mlir::Type getType() const; }];
}

def PLIX_TypeParamAttr : PLIX_Attr<"TypeParam", "TypeParamAttrStorage", "type",
                                   [TypedAttrInterface]> {
  let summary = "a type held as a parameter";
  let parameters = (ins "::mlir::Type":$type);
  let assemblyFormat = "`<` $type `>`";
  // The TypedAttr type of the parameter is the type itself.
}

def PLIX_UpcastAttr : PLIX_Attr<"Upcast", "WrappedAttrStorage", "upcast", [TypedAttrInterface]> {
  let summary = "a parameter used as its more general kind";
  let parameters = (ins "::mlir::TypedAttr":$wrapped);
  let assemblyFormat = "`<` $wrapped `>`";
  let extraClassDeclaration = [{ ::mlir::Type getType() const; }];
}

def PLIX_ExtensionAttr : PLIX_Attr<"Extension", "WrappedAttrStorage", "extension",
                                   [TypedAttrInterface]> {
  let summary = "a parameter extended by the compiler";
  let parameters = (ins "::mlir::TypedAttr":$wrapped);
  let assemblyFormat = "`<` $wrapped `>`";
  let extraClassDeclaration = [{ ::mlir::Type getType() const; }];
}

def PLIX_SugarAttr : PLIX_Attr<"Sugar", "SugarAttrStorage", "sugar", [TypedAttrInterface]> {
  let summary = "a parameter under a name given by the user";
  let parameters = (ins "uint32_t":$number, "::mlir::TypedAttr":$wrapped);
  let assemblyFormat = "`<` $number `,` $wrapped `>`";
  let extraClassDeclaration = [{ ::mlir::Type getType() const; }];
}

#endif
