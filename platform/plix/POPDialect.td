//===- POPDialect.td - POP operations and attributes ---------*- tablegen -*-===//
//
// The kernel compiler's element-wise operations that target lowerings match,
// and the POP constant attributes. Operands are PLIX values (SIMD or pointer
// types); the lowerings read them in the order stated here.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_POP_DIALECT_TD
#define XELRT_POP_DIALECT_TD

include "mlir/IR/AttrTypeBase.td"
include "mlir/IR/BuiltinAttributeInterfaces.td"
include "mlir/IR/OpBase.td"

def POP_Dialect : Dialect {
  let name = "pop";
  let cppNamespace = "::Q::PLIX::POP";
  let useDefaultAttributePrinterParser = 1;
}

class POP_Attr<string name, string storage, string attrMnemonic, list<Trait> traits = []>
    : AttrDef<POP_Dialect, name, traits> {
  let mnemonic = attrMnemonic;
  let storageClass = storage;
  let storageNamespace = "detail";
  let genStorageClass = 0;
}

def POP_ArrayAttr : POP_Attr<"Array", "ArrayAttrStorage", "array"> {
  let summary = "a list of integers (IntegerAttr or POP integer constants)";
  let parameters = (ins OptionalArrayRefParameter<"::mlir::Attribute">:$elements);
  let assemblyFormat = "`<` `[` (`]`) : ($elements^ `]`)? `>`";
}

def POP_IntConstantAttr : POP_Attr<"IntConstant", "IntConstantAttrStorage", "int",
                                   [TypedAttrInterface]> {
  let summary = "an integer of any width with its element type";
  let parameters = (ins "::llvm::APInt":$value, "uint8_t":$dtype);
  let hasCustomAssemblyFormat = 1;
  let extraClassDeclaration = [{ ::mlir::Type getType() const; }];
}

class POP_Op<string mnemonic, list<Trait> traits = []> : Op<POP_Dialect, mnemonic, traits>;

def POP_CastOp : POP_Op<"cast"> {
  let summary = "element-type conversion";
  let arguments = (ins UnitAttr:$approximate, AnyType:$input);
  let results = (outs AnyType:$result);
  let assemblyFormat = "$input attr-dict `:` type($input) `to` type($result)";
}

def POP_AbsOp : POP_Op<"abs"> {
  let arguments = (ins AnyType:$input);
  let results = (outs AnyType:$result);
  let assemblyFormat = "$input attr-dict `:` type($input) `to` type($result)";
}

def POP_RoundOp : POP_Op<"round"> {
  let arguments = (ins AnyType:$input);
  let results = (outs AnyType:$result);
  let assemblyFormat = "$input attr-dict `:` type($input) `to` type($result)";
}

def POP_MinOp : POP_Op<"min"> {
  let arguments = (ins Variadic<AnyType>:$inputs);
  let results = (outs AnyType:$result);
  let assemblyFormat = "$inputs attr-dict `:` functional-type($inputs, $result)";
}

def POP_MaxOp : POP_Op<"max"> {
  let arguments = (ins Variadic<AnyType>:$inputs);
  let results = (outs AnyType:$result);
  let assemblyFormat = "$inputs attr-dict `:` functional-type($inputs, $result)";
}

def POP_CallLLVMIntrinsicOp : POP_Op<"call_llvm_intrinsic"> {
  let arguments = (ins StrAttr:$intrinsic, Variadic<AnyType>:$args);
  let results = (outs Variadic<AnyType>:$results);
  let assemblyFormat = "$intrinsic `(` $args `)` attr-dict `:` functional-type($args, $results)";
}

def POP_AtomicRMWOp : POP_Op<"atomic.rmw"> {
  let summary = "atomic read-modify-write; kind 0 to 8, an ordering code";
  let arguments = (ins I32Attr:$kind, I32Attr:$ordering, AnyType:$pointer, AnyType:$value);
  let results = (outs AnyType:$result);
  let assemblyFormat = "$pointer `,` $value attr-dict `:` functional-type(operands, $result)";
  let hasVerifier = 1;
}

def POP_AtomicCmpXchgOp : POP_Op<"atomic.cmpxchg"> {
  let summary = "atomic compare-exchange; the result pairs old value and success";
  let arguments = (ins I32Attr:$success_ordering, I32Attr:$failure_ordering, UnitAttr:$weak,
                   AnyType:$pointer, AnyType:$expected, AnyType:$desired);
  let results = (outs AnyType:$result);
  let assemblyFormat = "$pointer `,` $expected `,` $desired attr-dict `:` functional-type(operands, $result)";
}

def POP_AlignedAllocOp : POP_Op<"aligned_alloc"> {
  let arguments = (ins I64Attr:$alignment, AnyType:$size);
  let results = (outs AnyType:$result);
  let assemblyFormat = "$size attr-dict `:` type($size) `to` type($result)";
}

def POP_AlignedFreeOp : POP_Op<"aligned_free"> {
  let arguments = (ins AnyType:$pointer);
  let assemblyFormat = "$pointer attr-dict `:` type($pointer)";
}

#endif
