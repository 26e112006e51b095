; Conflicts and arguments that cannot be converted are reported as errors
; through the context; the module is left whole and still verifies (the
; driver verifies it, prints it and then fails).
; RUN: sed -n -e '/^;CONFLICT/,/^;END/p' %s | sed -e 's/^;CONFLICT//' > %t.conflict.ll
; RUN: not %xelrt-plix-opt -passes=plix-metal-air %t.conflict.ll -o %t.conflict.out 2> %t.conflict.err
; RUN: FileCheck %s --check-prefix=CONFLICT-ERR < %t.conflict.err
; RUN: FileCheck %s --check-prefix=CONFLICT < %t.conflict.out
; RUN: not %xelrt-plix-opt -passes=plix-metal-air %s -o %t.call.out 2> %t.call.err
; RUN: FileCheck %s --check-prefix=CALL-ERR < %t.call.err
; RUN: FileCheck %s --check-prefix=CALL < %t.call.out

target triple = "air64-apple-macosx15.0.0"

; A device pointer and a threadgroup pointer meet in one select: nothing is
; rewritten, the rest of the pass still runs.
; CONFLICT-ERR: xelrt-plix-opt: error: kernel pointers reach one value in two different address spaces
; CONFLICT-ERR-NOT: does not verify
; CONFLICT: target triple = "air64-apple-macosx15.0.0"
; CONFLICT: define void @mixed(ptr %p, i1 %c,
; CONFLICT: select i1 %c, ptr %p, ptr %g
; CONFLICT: !air.kernel = !{
;CONFLICT target triple = "air64-apple-macosx15.0.0"
;CONFLICT @tile = internal addrspace(3) global float 0.0
;CONFLICT define void @mixed(ptr %p, i1 %c) "metal.kernel" {
;CONFLICT   %g = addrspacecast ptr addrspace(3) @tile to ptr
;CONFLICT   %s = select i1 %c, ptr %p, ptr %g
;CONFLICT   %q = addrspacecast ptr %s to ptr addrspace(3)
;CONFLICT   store float 1.0, ptr addrspace(3) %q
;CONFLICT   ret void
;CONFLICT }
;END

; A kernel called from another kernel takes its integer by a constant
; pointer now; the caller's integer cannot become that pointer.
; CALL-ERR: xelrt-plix-opt: error: cannot pass argument 1 of a call to 'inner' in 'outer.tmp' as a pointer
; CALL-ERR-NOT: does not verify
; CALL: define void @outer(
; CALL: call void @inner(ptr addrspace(1) %p, ptr addrspace(2) poison,
define void @inner(ptr %p, i32 %n) "metal.kernel" {
  store i32 %n, ptr %p
  ret void
}

define void @outer(ptr %p) "metal.kernel" {
  call void @inner(ptr %p, i32 7)
  ret void
}
