; Each kind of instruction as the only use of a pointer parameter: what the
; entry of the parameter and the function's typed signature become.
; Loads, stores through the pointer, getelementptrs, calls of the pointer
; and calls that pass it to a typed parameter type both; cmpxchg and
; atomicrmw type the parameter only; a store of the pointer itself, a
; comparison, a conversion and a return type nothing.
; RUN: %xelrt-plix-opt -print-pointer-element-types %s | FileCheck %s

target triple = "air64-apple-macosx15.0.0"

; CHECK-LABEL: @load: typedptr(void (typedptr(i32, 1)), 0)
; CHECK-NEXT:  @load %p: typedptr(i32, 1)
define internal void @load(ptr addrspace(1) %p) {
  %v = load i32, ptr addrspace(1) %p
  ret void
}

; CHECK-LABEL: @store: typedptr(void (typedptr(i16, 1)), 0)
; CHECK-NEXT:  @store %p: typedptr(i16, 1)
define internal void @store(ptr addrspace(1) %p) {
  store i16 7, ptr addrspace(1) %p
  ret void
}

; The slot is typed by what is stored in it; the stored pointer is not.
; CHECK-LABEL: @stored: typedptr(void (ptr addrspace(1), typedptr(ptr addrspace(1), 0)), 0)
; CHECK-NEXT:  @stored %slot: typedptr(ptr addrspace(1), 0)
; CHECK-NOT:   @stored %p
define internal void @stored(ptr addrspace(1) %p, ptr %slot) {
  store ptr addrspace(1) %p, ptr %slot
  ret void
}

; CHECK-LABEL: @gep: typedptr(void (typedptr(i64, 1)), 0)
; CHECK-NEXT:  @gep %p: typedptr(i64, 1)
; CHECK-NEXT:  @gep %e: typedptr(i64, 1)
define internal void @gep(ptr addrspace(1) %p) {
  %e = getelementptr i64, ptr addrspace(1) %p, i64 1
  ret void
}

; CHECK-LABEL: @cmpxchg: typedptr(void (ptr addrspace(1)), 0)
; CHECK-NEXT:  @cmpxchg %p: typedptr(i32, 1)
define internal void @cmpxchg(ptr addrspace(1) %p) {
  %old = cmpxchg ptr addrspace(1) %p, i32 0, i32 1 monotonic monotonic
  ret void
}

; CHECK-LABEL: @atomicrmw: typedptr(void (ptr addrspace(1)), 0)
; CHECK-NEXT:  @atomicrmw %p: typedptr(i64, 1)
define internal void @atomicrmw(ptr addrspace(1) %p) {
  %old = atomicrmw add ptr addrspace(1) %p, i64 1 monotonic
  ret void
}

; A kernel's device buffer used only atomically keeps the atomic's type.
; CHECK-LABEL: @atomic_kernel: typedptr(void (ptr addrspace(1)), 0)
; CHECK-NEXT:  @atomic_kernel %p: typedptr(i32, 1)
define void @atomic_kernel(ptr addrspace(1) %p) "metal.kernel" {
  %old = atomicrmw xchg ptr addrspace(1) %p, i32 1 monotonic
  ret void
}

; CHECK-LABEL: @callee: typedptr(void (typedptr(i32 (float), 0)), 0)
; CHECK-NEXT:  @callee %p: typedptr(i32 (float), 0)
define internal void @callee(ptr %p) {
  %r = call i32 %p(float 1.0)
  ret void
}

; CHECK-LABEL: @argument: typedptr(void (typedptr(half, 1)), 0)
; CHECK-NEXT:  @argument %p: typedptr(half, 1)
define internal void @argument(ptr addrspace(1) %p) {
  call void @read_half(ptr addrspace(1) %p)
  ret void
}

; CHECK-LABEL: @read_half: typedptr(void (typedptr(half, 1)), 0)
; CHECK-NEXT:  @read_half %p: typedptr(half, 1)
define internal void @read_half(ptr addrspace(1) %p) {
  %v = load half, ptr addrspace(1) %p
  ret void
}

; CHECK-LABEL: @others: typedptr(ptr addrspace(1) (ptr addrspace(1), ptr addrspace(1), ptr addrspace(1)), 0)
; CHECK-NOT:   @others %
define internal ptr addrspace(1) @others(ptr addrspace(1) %compared, ptr addrspace(1) %converted,
                                         ptr addrspace(1) %returned) {
  %c = icmp eq ptr addrspace(1) %compared, null
  %i = ptrtoint ptr addrspace(1) %converted to i64
  ret ptr addrspace(1) %returned
}
