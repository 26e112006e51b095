; Casts of device pointers to the generic address space disappear where the
; user takes any address space; other users keep a generic pointer.
; RUN: %xelrt-plix-opt -passes=plix-air-fold-device-casts %s | FileCheck %s

target triple = "air64-apple-macosx15.0.0"

; CHECK-LABEL: define void @through_element_address(
; CHECK-NOT:     addrspacecast
; CHECK:         [[A:%.*]] = getelementptr float, ptr addrspace(1) %p, i64 %i
; CHECK-NEXT:    [[V:%.*]] = load volatile float, ptr addrspace(1) [[A]], align 8, !tbaa [[T:![0-9]+]]
; CHECK-NOT:     !alias.scope
; CHECK-NEXT:    [[B:%.*]] = getelementptr float, ptr addrspace(1) %p, i64 1
; CHECK-NEXT:    store atomic float [[V]], ptr addrspace(1) [[B]] seq_cst, align 4, !tbaa [[T]]
; CHECK-NEXT:    [[D:%.*]] = load i32, ptr addrspace(1) %p, align 4
; CHECK-NEXT:    [[X:%.*]] = ptrtoint ptr addrspace(1) %p to i64
; CHECK-NEXT:    ret void
define void @through_element_address(ptr addrspace(1) %p, i64 %i) {
  %g = addrspacecast ptr addrspace(1) %p to ptr
  %a = getelementptr inbounds float, ptr %g, i64 %i
  %v = load volatile float, ptr %a, align 8, !tbaa !0, !alias.scope !3
  %b = getelementptr float, ptr %g, i64 1
  store atomic float %v, ptr %b seq_cst, align 4, !tbaa !0
  %d = load i32, ptr %g, align 4
  %x = ptrtoint ptr %g to i64
  ret void
}

; A cast from threadgroup memory stays.
; CHECK-LABEL: define void @other_spaces(
; CHECK-NEXT:    %g = addrspacecast ptr addrspace(3) %t to ptr
; CHECK-NEXT:    load i32, ptr %g
define void @other_spaces(ptr addrspace(3) %t, ptr addrspace(1) %p) {
  %g = addrspacecast ptr addrspace(3) %t to ptr
  %v = load i32, ptr %g
  ret void
}

; Users that need the generic pointer keep it: comparisons, PHIs, selects,
; calls of definitions, a store of the pointer itself. An overloaded
; intrinsic is declared again for the device address space.
; CHECK-LABEL: define void @mixed_users(
; CHECK:         %g = addrspacecast ptr addrspace(1) %p to ptr
; CHECK-NEXT:    %null = icmp eq ptr %g, null
; CHECK-NEXT:    %pick = select i1 %c, ptr %g, ptr %q
; CHECK-NEXT:    call void @take(ptr %g)
; CHECK-NEXT:    store ptr %g, ptr addrspace(1) %slot
; CHECK-NEXT:    store ptr %g, ptr %q
; CHECK-NEXT:    call void @llvm.memcpy.p1.p0.i64(ptr addrspace(1) %p, ptr %q, i64 8, i1 false)
; CHECK-NEXT:    [[E1:%.*]] = getelementptr i8, ptr addrspace(1) %p, i64 4
; CHECK-NEXT:    %e = getelementptr i8, ptr %g, i64 4
; CHECK-NEXT:    store ptr %e, ptr %q
; CHECK-NEXT:    load i8, ptr addrspace(1) [[E1]]
; CHECK-NEXT:    br label %next
; CHECK:         %phi = phi ptr [ %g, %entry ]
define void @mixed_users(ptr addrspace(1) %p, ptr addrspace(1) %slot, ptr %q, i1 %c) {
entry:
  %g = addrspacecast ptr addrspace(1) %p to ptr
  %null = icmp eq ptr %g, null
  %pick = select i1 %c, ptr %g, ptr %q
  call void @take(ptr %g)
  store ptr %g, ptr addrspace(1) %slot
  store ptr %g, ptr %q
  call void @llvm.memcpy.p0.p0.i64(ptr %g, ptr %q, i64 8, i1 false)
  %e = getelementptr i8, ptr %g, i64 4
  store ptr %e, ptr %q
  %l = load i8, ptr %e
  br label %next
next:
  %phi = phi ptr [ %g, %entry ]
  ret void
}

define void @take(ptr %p) {
  ret void
}

declare void @llvm.memcpy.p0.p0.i64(ptr, ptr, i64, i1)

; CHECK: [[T]] = !{[[S:![0-9]+]], [[S]], i64 0}
!0 = !{!1, !1, i64 0}
!1 = !{!"float", !2}
!2 = !{!"tbaa root"}
!3 = !{!4}
!4 = distinct !{!4, !5}
!5 = distinct !{!5}
