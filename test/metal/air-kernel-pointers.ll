; Kernel pointer arguments move to Metal address spaces (the step on its
; own): buffers to device memory, scalars behind constant pointers, and
; every value that flows from them follows.
; RUN: %xelrt-plix-opt -passes=plix-air-kernel-pointers %s | FileCheck %s

target triple = "air64-apple-macosx15.0.0"

%holder = type { ptr }

declare i32 @air.atomic.global.add.u.i32(ptr, i32, i32, i32, i1)
declare void @external_sink(ptr)

; A structure argument is loaded from its device pointer with its member
; pointers in device memory; the scalar is loaded from its constant pointer.
; Attributes of the old type that the pointer cannot carry go.
; CHECK-LABEL: define void @mixed(ptr addrspace(1) "air-buffer-no-alias" "nocapture" "noundef" "writeonly" %p, ptr addrspace(2) "air-buffer-no-alias" "nocapture" "noundef" "readonly" %x, ptr addrspace(1) "air-buffer-no-alias" "nocapture" "noundef" "readonly" %h)
; CHECK-NEXT: %.loaded = load float, ptr addrspace(2) %x, align 4
; CHECK-NEXT: [[AGG:%.*]] = load { ptr addrspace(1) }, ptr addrspace(1) %h, align 8
; CHECK-NEXT: [[INNER:%.*]] = extractvalue { ptr addrspace(1) } [[AGG]], 0
; CHECK-NEXT: load float, ptr addrspace(1) [[INNER]], align 4
; CHECK-NOT: .dummy
; CHECK: ret void
define void @mixed(ptr %p, float nofpclass(nan) %x, %holder %h) "metal.kernel" {
  %inner = extractvalue %holder %h, 0
  %v = load float, ptr %inner, align 4
  %s = fadd float %v, %x
  store float %s, ptr %p, align 4
  ret void
}

; Buffers end where the thread-position arguments begin.
; CHECK-LABEL: define void @five(
; CHECK-SAME: "readonly" %e, <3 x i32> %threadgroup_position_in_grid, <3 x i32> %thread_position_in_threadgroup)
define void @five(ptr %a, ptr %b, ptr %c, ptr %d, ptr %e, <3 x i32> %threadgroup_position_in_grid, <3 x i32> %thread_position_in_threadgroup) "metal.kernel" "metal.threadgroup_position_in_grid_idx"="5" "metal.thread_position_in_threadgroup_idx"="6" {
  ret void
}

; A non-decimal index is ignored; the decimal one limits the buffers.
; CHECK-LABEL: define void @one_buffer(ptr addrspace(1) "air-buffer-no-alias" "nocapture" "noundef" "readonly" %a, ptr addrspace(1) %b)
define void @one_buffer(ptr %a, ptr %b) "metal.kernel" "metal.threads_per_grid_idx"="1" "metal.threadgroup_position_in_grid_idx"="0x1" {
  ret void
}

; CHECK-LABEL: define void @simd_index(
; CHECK-SAME: ptr addrspace(2) "air-buffer-no-alias" "nocapture" "noundef" "readonly" %f, i32 %lane)
define void @simd_index(ptr %a, float %f, i32 %lane) "metal.kernel" "metal.thread_index_in_simdgroup_idx"="2" {
  ret void
}

; "02" is not the argument's number written in decimal.
; CHECK-LABEL: define void @simd_index_padded(
; CHECK-SAME: ptr addrspace(2) %lane)
define void @simd_index_padded(ptr %a, float %f, i32 %lane) "metal.kernel" "metal.thread_index_in_simdgroup_idx"="02" {
  ret void
}

; CHECK-LABEL: define void @kept(ptr addrspace(3) {{.*}}%tile, <3 x i32> %pos)
define void @kept(ptr addrspace(3) %tile, <3 x i32> %pos) "metal.kernel" {
  store float 0.0, ptr addrspace(3) %tile
  ret void
}

; A pointer loaded from device memory is a device pointer; the phi's other
; producer follows it; a no-op bitcast goes; a null comparison compares in
; the new type; a rebuilt load never claims more alignment than before.
; CHECK-LABEL: define void @chain(
; CHECK-SAME: "readonly" %table, {{.*}}"writeonly" %other,
; CHECK: [[SLOT:%.*]] = getelementptr ptr, ptr addrspace(1) %table, i64 1
; CHECK-NEXT: [[LOADED:%.*]] = load ptr addrspace(1), ptr addrspace(1) [[SLOT]], align 8
; CHECK-NEXT: [[NARROW:%.*]] = load ptr addrspace(1), ptr addrspace(1) [[SLOT]], align 4
; CHECK-NEXT: [[GEN:%.*]] = getelementptr i8, ptr addrspace(1) %other, i64 0
; CHECK: [[CHOICE:%.*]] = phi ptr addrspace(1) [ [[LOADED]], %entry ], [ [[GEN]], %left ]
; CHECK-NEXT: icmp eq ptr addrspace(1) [[CHOICE]], null
; CHECK-NEXT: store float 1.000000e+00, ptr addrspace(1) [[CHOICE]]
; CHECK-NEXT: store float 2.000000e+00, ptr addrspace(1) [[NARROW]]
define void @chain(ptr %table, ptr %other, i1 %c) "metal.kernel" {
entry:
  %slot = getelementptr ptr, ptr %table, i64 1
  %loaded = load ptr, ptr %slot, align 16
  %narrow = load ptr, ptr %slot, align 4
  %gen = getelementptr i8, ptr %other, i64 0
  br i1 %c, label %left, label %join
left:
  br label %join
join:
  %choice = phi ptr [ %loaded, %entry ], [ %gen, %left ]
  %same = bitcast ptr %choice to ptr
  %isnull = icmp eq ptr %same, null
  store float 1.0, ptr %same
  store float 2.0, ptr %narrow
  ret void
}

; A stack slot holding the device pointer allocates a device pointer; the
; AIR atomic is declared again for it, any other declaration gets the
; generic pointer it takes. Storing the pointer away counts as both access.
; CHECK-LABEL: define void @spill(ptr addrspace(1) "air-buffer-no-alias" "nocapture" "noundef" %p)
; CHECK-NEXT: %slot = alloca ptr addrspace(1), align 8
; CHECK-NEXT: store ptr addrspace(1) %p, ptr %slot
; CHECK-NEXT: [[BACK:%.*]] = load ptr addrspace(1), ptr %slot
; CHECK-NEXT: store i32 1, ptr addrspace(1) [[BACK]]
; CHECK-NEXT: call i32 @air.atomic.global.add.u.i32(ptr addrspace(1) [[BACK]],
; CHECK-NEXT: [[GENERIC:%.*]] = addrspacecast ptr addrspace(1) [[BACK]] to ptr
; CHECK-NEXT: call void @external_sink(ptr [[GENERIC]])
define void @spill(ptr %p) "metal.kernel" {
  %slot = alloca ptr, align 8
  store ptr %p, ptr %slot, align 8
  %back = load ptr, ptr %slot, align 8
  store i32 1, ptr %back
  %old = call i32 @air.atomic.global.add.u.i32(ptr %back, i32 1, i32 0, i32 2, i1 true)
  call void @external_sink(ptr %back)
  ret void
}

; A helper that hands the device pointer back returns a device pointer, and
; its caller's result takes that type.
; CHECK-LABEL: define void @through_helper(
; CHECK: [[R:%.*]] = call ptr addrspace(1) @pass(ptr addrspace(1) %p)
; CHECK-NEXT: [[G:%.*]] = getelementptr i32, ptr addrspace(1) [[R]], i64 4
; CHECK-NEXT: store i32 3, ptr addrspace(1) [[G]]
define void @through_helper(ptr %p) "metal.kernel" {
  %r = call ptr @pass(ptr %p)
  %g = getelementptr i32, ptr %r, i64 4
  store i32 3, ptr %g
  ret void
}

; CHECK-LABEL: define internal ptr addrspace(1) @pass(ptr addrspace(1) %q)
; CHECK-NEXT: ret ptr addrspace(1) %q
; CHECK: declare i32 @air.atomic.global.add.u.i32(ptr addrspace(1), i32, i32, i32, i1)
define internal ptr @pass(ptr %q) {
  ret ptr %q
}
