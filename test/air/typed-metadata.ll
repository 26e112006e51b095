; LLVM 14, a typed-pointer reader, reads values used as metadata with their
; typed pointers: a kernel with its signature, a threadgroup global with its
; value type in address space 3, also when the module loads it as another
; type.
; RUN: %air-write %s -o %t.air
; The function bodies stay unread: a load of i8 through the i32 global has no
; typed form without the bitcast the pointer rewriter puts in front of it.
; RUN: llvm-dis-14 -materialize-metadata %t.air -o - | FileCheck %s

target triple = "air64-apple-macosx15.0.0"

; CHECK: !0 = !{void ({} addrspace(1)*, i32)* @kernel, !1, !2}
; CHECK: !2 = !{[16 x i32] addrspace(3)* @shared, !"air.threadgroup"}
; CHECK: !3 = !{i32 2, i32 6, i32 0}
; CHECK: !{{[0-9]+}} = !{i32 addrspace(3)* @counter}
@shared = internal addrspace(3) global [16 x i32] undef
@counter = internal addrspace(3) global i32 undef
declare void @kernel(ptr addrspace(1), i32) "metal.kernel"="true"

define i8 @low_byte() {
  %b = load i8, ptr addrspace(3) @counter
  ret i8 %b
}

!air.kernel = !{!0}
!air.version = !{!3}
!air.counters = !{!4}
!0 = !{ptr @kernel, !1, !2}
!1 = !{}
!2 = !{ptr addrspace(3) @shared, !"air.threadgroup"}
!3 = !{i32 2, i32 6, i32 0}
!4 = !{ptr addrspace(3) @counter}
