; Module inline assembly is one record (LLVM 22 keeps it as one text, a line
; per piece), and, as LLVM does without an assembly parser for the target,
; there is no symbol table.
; RUN: %air-write %s -o %t.air
; RUN: llvm-bcanalyzer-22 -dump %t.air | FileCheck %s

target datalayout = "e-p:64:64:64-i64:64:64-n8:16:32"
target triple = "air64-apple-macosx15.0.0"
module asm "a"
module asm "b"

; CHECK:     <ASM op0=97 op1=10 op2=98 op3=10/>
; CHECK-NOT: SYMTAB_BLOCK
; CHECK:     <STRTAB_BLOCK

@g = global i32 1
