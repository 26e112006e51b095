; Element types of function arguments: uses, kernel rules, typed signatures.
; RUN: %xelrt-plix-opt -print-pointer-element-types %s | FileCheck %s

target triple = "air64-apple-macosx15.0.0"

; A kernel's pointers keep their own address space (a typed pointer in
; another space would contradict the argument's uses); a generic one without
; a revealing use points to float; a threadgroup pointer without one stays
; unknown.
; CHECK-LABEL: @kernel: typedptr(void (typedptr(float, 0), typedptr(float, 0), ptr addrspace(3)), 0)
; CHECK-NEXT:  @kernel %p: typedptr(float, 0)
; CHECK-NEXT:  @kernel %unused: typedptr(float, 0)
; CHECK-NOT:   %shared
define void @kernel(ptr %p, ptr %unused, ptr addrspace(3) %shared) "metal.kernel" {
  %v = load float, ptr %p
  ret void
}

; Internal linkage without a kernel attribute.
; CHECK-LABEL: @helper: typedptr(void (typedptr(float, 0)), 0)
; CHECK-NEXT:  @helper %p: typedptr(float, 0)
define internal void @helper(ptr %p) {
  %v = load float, ptr %p
  ret void
}

; A declaration is never a kernel; an external definition with a pointer
; parameter is one.
; CHECK-NEXT: @external: typedptr(void (ptr), 0)
; CHECK-NEXT: @external_definition: typedptr(void (typedptr(float, 0)), 0)
; CHECK-NEXT: @external_definition %p: typedptr(float, 0)
declare void @external(ptr)
define void @external_definition(ptr %p) {
  ret void
}

; Kernel calling conventions: 71, 76 and 91 are kernels, 72 is not.
; CHECK-NEXT: @ptx_kernel: typedptr(void (typedptr(float, 0)), 0)
; CHECK-NEXT: @ptx_kernel %p: typedptr(float, 0)
; CHECK-NEXT: @spir_kernel: typedptr(void (typedptr(float, 0)), 0)
; CHECK-NEXT: @spir_kernel %p: typedptr(float, 0)
; CHECK-NEXT: @amdgpu_kernel: typedptr(void (typedptr(float, 0)), 0)
; CHECK-NEXT: @amdgpu_kernel %p: typedptr(float, 0)
; CHECK-NEXT: @ptx_device: typedptr(void (ptr), 0)
; CHECK-NEXT: @gpu_kernel: typedptr(void (typedptr(float, 0)), 0)
; CHECK-NEXT: @gpu_kernel %p: typedptr(float, 0)
define internal ptx_kernel void @ptx_kernel(ptr %p) {
  ret void
}
define internal spir_kernel void @spir_kernel(ptr %p) {
  ret void
}
define internal amdgpu_kernel void @amdgpu_kernel(ptr %p) {
  ret void
}
define internal ptx_device void @ptx_device(ptr %p) {
  ret void
}
define internal void @gpu_kernel(ptr %p) "gpu.kernel" {
  ret void
}

; Behind the bitcasts the pointer rewriter puts in front of every use, the
; uses still reveal the element type, the first in instruction order; a
; pointer that is called points to its call's signature.
; CHECK-NEXT: @rewritten: typedptr(void (typedptr(i64, 0), typedptr(i32 (float), 0)), 0)
; CHECK-NEXT: @rewritten %p: typedptr(i64, 0)
; CHECK-NEXT: @rewritten %f: typedptr(i32 (float), 0)
; CHECK-NEXT: @rewritten %later: typedptr(i16, 0)
; CHECK-NEXT: @rewritten %first.again: typedptr(i64, 0)
define internal void @rewritten(ptr %p, ptr %f) {
  %later = bitcast ptr %p to ptr
  %first = bitcast ptr %p to ptr
  %first.again = bitcast ptr %first to ptr
  %x = load i64, ptr %first.again
  store i16 0, ptr %later
  %r = call i32 %f(float 1.0)
  ret void
}

; A store through the argument reveals its element type; a store of the
; argument as the value does not.
; CHECK-NEXT: @stored: typedptr(void (typedptr(i16, 0), typedptr(ptr, 0)), 0)
; CHECK-NEXT: @stored %value: typedptr(i16, 0)
; CHECK-NEXT: @stored %where: typedptr(ptr, 0)
define internal void @stored(ptr %value, ptr %where) {
  store i16 1, ptr %value
  store ptr %value, ptr %where
  ret void
}

; "llvm.agx3." functions with ".with.emask" take i8 pointers in each
; parameter's own space; without ".with.emask" they are left alone.
; CHECK-NEXT: @llvm.agx3.sample.with.emask: typedptr(void (typedptr(i8, 0), typedptr(i8, 1), i32), 0)
; CHECK-NEXT: @llvm.agx3.sample.with.emask %0: typedptr(i8, 0)
; CHECK-NEXT: @llvm.agx3.sample.with.emask %1: typedptr(i8, 1)
; CHECK-NEXT: @llvm.agx3.sample: typedptr(void (ptr, ptr addrspace(1)), 0)
declare void @llvm.agx3.sample.with.emask(ptr, ptr addrspace(1), i32)
declare void @llvm.agx3.sample(ptr, ptr addrspace(1))

; Intrinsics with typed signatures; the spaces come from the declared types.
; CHECK-NEXT: @llvm.prefetch.p1: typedptr(void (typedptr(i8, 1), i32, i32, i32), 0)
; CHECK-NEXT: @llvm.prefetch.p1 %0: typedptr(i8, 1)
; CHECK-NEXT: @llvm.stacksave.p0: typedptr(typedptr(i8, 0) (), 0)
; CHECK-NEXT: @llvm.stackrestore.p0: typedptr(void (typedptr(i8, 0)), 0)
; CHECK-NEXT: @llvm.stackrestore.p0 %0: typedptr(i8, 0)
declare void @llvm.prefetch.p1(ptr addrspace(1), i32, i32, i32)
declare ptr @llvm.stacksave.p0()
declare void @llvm.stackrestore.p0(ptr)

; "arg_eltypes" types the parameters it names, by the low 32 bits of the
; index; pairs with an index out of range, a negative or non-constant index,
; or a non-pointer parameter are ignored, and so is a trailing odd operand.
; CHECK-NEXT: @annotated: typedptr(void (typedptr(float, 1), typedptr(i16, 1), typedptr(i32, 3), i32), 0)
; CHECK-NEXT: @annotated %0: typedptr(float, 1)
; CHECK-NEXT: @annotated %1: typedptr(i16, 1)
; CHECK-NEXT: @annotated %2: typedptr(i32, 3)
; CHECK-NOT:  @annotated
declare !arg_eltypes !0 void @annotated(ptr addrspace(1), ptr addrspace(1), ptr addrspace(3), i32)
!0 = !{i32 0, float 0.0, i32 2, i32 0, i32 7, i8 0, i32 3, i8 0, i32 -1, i8 0, !"one", i8 0, i64 4294967297, i16 0, i32 1}
