; Block addresses used by instructions, in a module that has no other i8
; pointer: a typed-pointer reader makes each an i8 pointer, and the writer
; numbers that type with the module's. LLVM 22 reads the file back.
; (typed-reader.ll has LLVM 14 read a stored block address.)
; RUN: %air-write %s -o %t.air
; RUN: llvm-bcanalyzer-22 -dump %t.air | FileCheck %s
; RUN: llvm-dis-22 %t.air -o - | FileCheck %s --check-prefix=IR

target triple = "air64-apple-macosx15.0.0"

; CHECK: <FUNCTION_BLOCK
; CHECK: <CST_CODE_BLOCKADDRESS op0=[[FIRST:[0-9]+]] op1=0 op2=1/>
; CHECK-NEXT: <CST_CODE_BLOCKADDRESS op0=[[FIRST]] op1=0 op2=2/>
; CHECK: <FUNCTION_BLOCK
; CHECK: <CST_CODE_BLOCKADDRESS op0={{[0-9]+}} op1=1 op2=1/>
; IR-LABEL: define i32 @computed_goto(i1 %c)
; IR: indirectbr ptr %target, [label %one, label %two]
define i32 @computed_goto(i1 %c) {
  %target = select i1 %c, ptr blockaddress(@computed_goto, %one), ptr blockaddress(@computed_goto, %two)
  indirectbr ptr %target, [label %one, label %two]
one:
  ret i32 1
two:
  ret i32 2
}

; IR-LABEL: define void @store_address(
; IR: store ptr blockaddress(@store_address, %next), ptr %slot
define void @store_address(ptr %slot) {
  br label %next
next:
  store ptr blockaddress(@store_address, %next), ptr %slot
  ret void
}
