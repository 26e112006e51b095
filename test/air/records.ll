; The records of a module of globals and declarations, as LLVM's own reader
; sees them.
; RUN: %air-write %s -o %t.air
; RUN: llvm-bcanalyzer-22 -dump %t.air | FileCheck %s

target datalayout = "e-p:64:64:64-i64:64:64-n8:16:32"
target triple = "air64-apple-macosx15.0.0"

; CHECK:      <BITCODE_WRAPPER_HEADER Magic=0x0b17c0de Version=0x00000000 Offset=0x00000014 Size={{.*}} CPUType=0xffffffff/>
; CHECK-NEXT: <IDENTIFICATION_BLOCK_ID
; CHECK-NEXT:   <STRING {{.*}}/> record string = 'LLVM24.0.0git'
; CHECK-NEXT:   <EPOCH {{.*}}op0=0/>
; CHECK:      <MODULE_BLOCK
; CHECK-NEXT:   <VERSION op0=2/>
; CHECK:      <TYPE_BLOCK_ID
; CHECK-NEXT:   <NUMENTRY
; Type 0 is the empty literal structure every opaque pointer points to.
; CHECK-NEXT:   <STRUCT_ANON abbrevid=6 op0=0/>
; CHECK-NOT:    OPAQUE_POINTER
; CHECK:        <FLOAT/>
; CHECK-NOT:    OPAQUE_POINTER
; CHECK:        <POINTER op0=0 op1=1/>
; CHECK-NOT:    OPAQUE_POINTER
; CHECK:      </TYPE_BLOCK_ID>

; "memory" has no AIR code: with nounwind it leaves [group, index, 0, 18],
; alone it leaves no record at all.
; CHECK:      <PARAMATTR_GROUP_BLOCK_ID
; CHECK-NEXT:   <ENTRY op0=1 op1=4294967295 op2=0 op3=18/>
; CHECK-NEXT: </PARAMATTR_GROUP_BLOCK_ID>
; CHECK:      <PARAMATTR_BLOCK
; CHECK-NEXT:   <ENTRY op0=1/>
; CHECK-NEXT:   <ENTRY op0=2/>
; CHECK-NEXT: </PARAMATTR_BLOCK>

; Function records have 21 fields: no trailing preferred alignment.
; CHECK:      <FUNCTION op0={{[0-9]+}} op1=4 {{.*}} op19={{[0-9]+}} op20=0/>
; CHECK-NEXT: <FUNCTION op0={{[0-9]+}} op1=4 {{.*}} op19={{[0-9]+}} op20=0/>
; CHECK-NEXT: <VSTOFFSET

; Zero integers and floats keep their own records; null pointers and zero
; aggregates are NULL records; casts use abbreviation 6.
; CHECK:      <CONSTANTS_BLOCK
; CHECK-DAG:    <INTEGER abbrevid=5 op0=0/>
; CHECK-DAG:    <FLOAT op0=0/>
; CHECK-DAG:    <NULL/>
; CHECK-DAG:    <CE_CAST abbrevid=6 op0=9
; CHECK-DAG:    <DATA op0=7 op1=7 op2=7 op3=7/>
; CHECK:      </CONSTANTS_BLOCK>
; CHECK:      </MODULE_BLOCK>
; CHECK-NEXT: <SYMTAB_BLOCK
; CHECK:      <STRTAB_BLOCK
; CHECK-NEXT:   <BLOB
; CHECK-NEXT: </STRTAB_BLOCK>
; CHECK-NOT:  <{{[A-Z_]+}}

@zero = global i32 0
@fzero = global float 0.0
@null = global ptr addrspace(1) null
@zeros = global [4 x i32] zeroinitializer
@address = global i64 ptrtoint (ptr @zero to i64)
@sevens = global <4 x i32> <i32 7, i32 7, i32 7, i32 7>

declare void @sink(float) nounwind memory(none)
declare void @pure() memory(none)
