; Allocas in address spaces other than the data layout's alloca space carry
; their space as a fifth field of the record, as LLVM's writer does; one in
; that space does not. LLVM 22's reader reads each back in its own space,
; under the default layout and under one whose allocas live in address
; space 5. (LLVM 14's reader predates the field and refuses the record.)
; RUN: %air-write %s -o %t.air
; RUN: llvm-bcanalyzer-22 -dump %t.air | FileCheck %s --check-prefix=RECORDS
; RUN: llvm-dis-22 %t.air -o - | FileCheck %s
; RUN: sed -e 's/^target datalayout = .*/target datalayout = "A5"/' %s > %t.a5.ll
; RUN: %air-write %t.a5.ll -o %t.a5.air
; RUN: llvm-bcanalyzer-22 -dump %t.a5.air | FileCheck %s --check-prefix=RECORDS-A5
; RUN: llvm-dis-22 %t.a5.air -o - | FileCheck %s

target datalayout = "e"
target triple = "air64-apple-macosx15.0.0"

; RECORDS-LABEL: <FUNCTION_BLOCK
; RECORDS:      <INST_ALLOCA op0={{[0-9]+}} op1={{[0-9]+}} op2={{[0-9]+}} op3={{[0-9]+}}/>
; RECORDS-NEXT: <INST_ALLOCA op0={{[0-9]+}} op1={{[0-9]+}} op2={{[0-9]+}} op3={{[0-9]+}} op4=3/>
; RECORDS-NEXT: <INST_ALLOCA op0={{[0-9]+}} op1={{[0-9]+}} op2={{[0-9]+}} op3={{[0-9]+}} op4=5/>
; RECORDS-NEXT: <INST_ALLOCA op0={{[0-9]+}} op1={{[0-9]+}} op2={{[0-9]+}} op3={{[0-9]+}} op4=1/>
; RECORDS-A5-LABEL: <FUNCTION_BLOCK
; RECORDS-A5:      <INST_ALLOCA op0={{[0-9]+}} op1={{[0-9]+}} op2={{[0-9]+}} op3={{[0-9]+}} op4=0/>
; RECORDS-A5-NEXT: <INST_ALLOCA op0={{[0-9]+}} op1={{[0-9]+}} op2={{[0-9]+}} op3={{[0-9]+}} op4=3/>
; RECORDS-A5-NEXT: <INST_ALLOCA op0={{[0-9]+}} op1={{[0-9]+}} op2={{[0-9]+}} op3={{[0-9]+}}/>
; RECORDS-A5-NEXT: <INST_ALLOCA op0={{[0-9]+}} op1={{[0-9]+}} op2={{[0-9]+}} op3={{[0-9]+}} op4=1/>

; CHECK-LABEL: define void @spaces(
; CHECK-NEXT: %generic = alloca i32, align 4{{$}}
; CHECK-NEXT: %threadgroup = alloca float, align 4, addrspace(3)
; CHECK-NEXT: %private = alloca i64, align 8, addrspace(5)
; CHECK-NEXT: %device = alloca [4 x i16], align 2, addrspace(1)
; CHECK-NEXT: store i32 1, ptr %generic
; CHECK-NEXT: store float 2.000000e+00, ptr addrspace(3) %threadgroup
; CHECK-NEXT: store i64 3, ptr addrspace(5) %private
; CHECK-NEXT: store [4 x i16] zeroinitializer, ptr addrspace(1) %device
define void @spaces() {
  %generic = alloca i32, align 4, addrspace(0)
  %threadgroup = alloca float, align 4, addrspace(3)
  %private = alloca i64, align 8, addrspace(5)
  %device = alloca [4 x i16], align 2, addrspace(1)
  store i32 1, ptr %generic
  store float 2.0, ptr addrspace(3) %threadgroup
  store i64 3, ptr addrspace(5) %private
  store [4 x i16] zeroinitializer, ptr addrspace(1) %device
  ret void
}
