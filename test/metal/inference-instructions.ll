; Element types from instructions and globals, and from typed signatures at
; the calls that call a function.
; RUN: %xelrt-plix-opt -print-pointer-element-types %s | FileCheck %s

target triple = "air64-apple-macosx15.0.0"

; CHECK:      @table: typedptr([4 x float], 3)
; CHECK-NEXT: @counter: typedptr(i32, 1)
@table = addrspace(3) global [4 x float] zeroinitializer
@counter = addrspace(1) global i32 0

; CHECK-LABEL: @body: typedptr(void (typedptr(i32, 1)), 0)
; CHECK-NEXT:  @body %out: typedptr(i32, 1)
; CHECK-NEXT:  @body %slot: typedptr(i64, 0)
; The later of two loads through one pointer wins.
; CHECK-NEXT:  @body %bytes: typedptr(float, 0)
; A getelementptr keeps its base's entry and types its result.
; CHECK-NEXT:  @body %element: typedptr(float, 3)
; CHECK-NEXT:  @body %fresh: typedptr({ i8, i16 }, 0)
; CHECK-NEXT:  @body %field: typedptr(i16, 0)
; CHECK-NEXT:  @body %pair: typedptr(i8, 0)
; CHECK-NOT:   @body
define internal void @body(ptr addrspace(1) %out) {
  %slot = alloca i64
  %bytes = getelementptr i8, ptr %slot, i64 0
  %a = load i32, ptr %bytes
  %b = load float, ptr %bytes
  %element = getelementptr [4 x float], ptr addrspace(3) @table, i32 0, i32 1
  %fresh = alloca { i8, i16 }
  %field = getelementptr { i8, i16 }, ptr %fresh, i32 0, i32 1
  %pair = getelementptr { i8, i16 }, ptr %fresh, i32 0, i32 0
  store i32 %a, ptr addrspace(1) %out
  %old = cmpxchg ptr addrspace(1) @counter, i32 0, i32 1 monotonic monotonic
  %sum = atomicrmw add ptr addrspace(1) @counter, i32 1 monotonic
  ret void
}

; A vector of pointers is typed with the address space of its elements.
; CHECK-LABEL: @lanes: typedptr(void (<2 x ptr addrspace(1)>), 0)
; CHECK-NEXT:  @lanes %v: typedptr(i16, 1)
; CHECK-NEXT:  @lanes %w: typedptr(i16, 1)
define internal void @lanes(<2 x ptr addrspace(1)> %v) {
  %w = getelementptr i16, <2 x ptr addrspace(1)> %v, i64 1
  ret void
}

; Calls of a function with a typed signature type its arguments, replacing
; what the allocas said; a call that passes fewer arguments types those it
; has, and a call that merely passes the function along types nothing. A
; parameter passed on is typed in the caller's signature too.
; CHECK-LABEL: @caller: typedptr(void (typedptr(i8, 0)), 0)
; CHECK-NEXT:  @caller %a: typedptr(i8, 0)
; CHECK-NEXT:  @caller %c: typedptr(i16, 0)
; CHECK-NEXT:  @caller %d: typedptr(i8, 0)
; CHECK-NEXT:  @caller %e: typedptr(i32, 0)
; CHECK-NEXT:  @take: typedptr(void (ptr, ptr), 0)
; CHECK-NEXT:  @read: typedptr(void (typedptr(i8, 0), typedptr(i16, 0)), 0)
; CHECK-NEXT:  @read %0: typedptr(i8, 0)
; CHECK-NEXT:  @read %1: typedptr(i16, 0)
; CHECK-NOT:   {{.}}
define internal void @caller(ptr %a) {
  %c = alloca i32
  %d = alloca i32
  %e = alloca i32
  call void @read(ptr %a, ptr %c)
  call void @read(ptr %d)
  call void @take(ptr %e, ptr @read)
  ret void
}

declare void @take(ptr, ptr)
declare !arg_eltypes !0 void @read(ptr, ptr)
!0 = !{i32 0, i8 0, i32 1, i16 0}
