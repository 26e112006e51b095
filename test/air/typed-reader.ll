; LLVM 14, a typed-pointer reader, reads the file: opaque pointers become
; pointers to the empty structure, globals get typed pointers, a stored block
; address is an i8 pointer stored through an i8 pointer's pointer.
; RUN: %air-write %s -o %t.air
; RUN: llvm-dis-14 %t.air -o - | FileCheck %s

target triple = "air64-apple-macosx15.0.0"

; CHECK: @table = addrspace(2) constant [4 x float] [float 1.000000e+00, float 2.000000e+00, float 3.000000e+00, float 4.000000e+00]
; CHECK: @shared = internal addrspace(3) global [16 x i32] undef
; CHECK: declare float @air.fast_sin.f32(float)
; CHECK: declare void @kernel({} addrspace(1)*, {} addrspace(2)*, i32)
@table = addrspace(2) constant [4 x float] [float 1.0, float 2.0, float 3.0, float 4.0]
@shared = internal addrspace(3) global [16 x i32] undef

declare float @air.fast_sin.f32(float)
declare void @kernel(ptr addrspace(1), ptr addrspace(2), i32) "metal.kernel"="true"

; CHECK-LABEL: define void @store_address(i8** %slot)
; CHECK: store i8* blockaddress(@store_address, %next), i8** %slot
define void @store_address(ptr %slot) {
  br label %next
next:
  store ptr blockaddress(@store_address, %next), ptr %slot
  ret void
}
