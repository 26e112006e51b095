//===- DebugInfoDialect.td - Kernel debug-information attributes -*- tablegen -*-===//
#ifndef XELRT_DEBUGINFO_DIALECT_TD
#define XELRT_DEBUGINFO_DIALECT_TD

include "mlir/IR/AttrTypeBase.td"
include "mlir/IR/DialectBase.td"

def QDI_Dialect : Dialect {
  let name = "qdi";
  let cppNamespace = "::Q::DebugInfo";
  let useDefaultAttributePrinterParser = 1;
}

class DI_Attr<string name, string storage, string attrMnemonic> : AttrDef<QDI_Dialect, name> {
  let mnemonic = attrMnemonic;
  let storageClass = storage;
  let storageNamespace = "detail";
  let genStorageClass = 0;
}

def DI_CompileUnitAttr : DI_Attr<"DICompileUnit", "DICompileUnitAttrStorage", "compile_unit"> {
  let parameters = (ins "uint32_t":$sourceLanguage, "::mlir::Attribute":$file,
                        "::mlir::StringAttr":$producer, "bool":$isOptimized,
                        "uint64_t":$emissionKind, "uint64_t":$nameTableKind);
  let assemblyFormat = "`<` struct(params) `>`";
}

def DI_BasicType : DI_Attr<"DIBasicType", "DIBasicTypeStorage", "basic_type"> {
  let cppClassName = "DIBasicType";
  let parameters = (ins "::mlir::StringAttr":$name, "uint64_t":$sizeInBits, "uint32_t":$alignInBits,
                        "uint32_t":$encoding);
  let assemblyFormat = "`<` struct(params) `>`";
}

def DI_MemberType : DI_Attr<"DIMemberType", "DIMemberTypeStorage", "member_type"> {
  let cppClassName = "DIMemberType";
  let parameters = (ins "::mlir::StringAttr":$name, "::mlir::Attribute":$baseType);
  let assemblyFormat = "`<` struct(params) `>`";
}

def DI_StructType : DI_Attr<"DIStructType", "DIStructTypeStorage", "struct_type"> {
  let cppClassName = "DIStructType";
  let parameters = (ins "::mlir::StringAttr":$name, ArrayRefParameter<"::mlir::Attribute">:$elements);
  let assemblyFormat = "`<` struct(params) `>`";
}

#endif
