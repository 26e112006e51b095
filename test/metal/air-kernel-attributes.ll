; Kernels get Metal's kernel attribute set, the default calling convention
; and AIR's linkage; nosync only when nothing they reach may synchronise.
; RUN: %xelrt-plix-opt -passes=plix-air-kernel-attributes %s | FileCheck %s

target triple = "air64-apple-macosx15.0.0"

declare void @air.atomic.fetch_add(ptr)
declare void @air.atomic(ptr)
declare void @barrier() convergent

define void @atomic_helper(ptr %p) {
  %old = atomicrmw add ptr %p, i32 1 seq_cst
  ret void
}

define void @indirect_atomic(ptr %p) {
  call void @atomic_helper(ptr %p)
  ret void
}

define void @ping(ptr %p, i1 %c) {
  br i1 %c, label %call, label %done
call:
  call void @pong(ptr %p, i1 false)
  br label %done
done:
  ret void
}

define void @pong(ptr %p, i1 %c) {
  %old = atomicrmw add ptr %p, i32 1 seq_cst
  call void @ping(ptr %p, i1 %c)
  ret void
}

; CHECK: define i32 @plain(ptr noalias %p) local_unnamed_addr #[[PLAIN:[0-9]+]]
; CHECK:   ret i32 %v
define fastcc noundef i32 @plain(ptr noalias %p) #0 {
  %v = load i32, ptr %p
  store i32 %v, ptr %p
  ret i32 %v
}

; CHECK: define void @calls_atomic(ptr %p) local_unnamed_addr #[[SYNC:[0-9]+]]
define void @calls_atomic(ptr %p) "metal.kernel" {
  call void @atomic_helper(ptr %p)
  ret void
}

; CHECK: define void @calls_indirectly(ptr %p) local_unnamed_addr #[[SYNC]]
define void @calls_indirectly(ptr %p) "metal.kernel" {
  call void @indirect_atomic(ptr %p)
  ret void
}

; CHECK: define void @calls_air_atomic(ptr %p) local_unnamed_addr #[[SYNC]]
define void @calls_air_atomic(ptr %p) "metal.kernel" {
  call void @air.atomic.fetch_add(ptr %p)
  ret void
}

; A name of ten characters is not an atomic.
; CHECK: define void @calls_short_name(ptr %p) local_unnamed_addr #[[NOSYNC:[0-9]+]]
define void @calls_short_name(ptr %p) "metal.kernel" nosync {
  call void @air.atomic(ptr %p)
  ret void
}

; CHECK: define void @calls_recursion(ptr %p) local_unnamed_addr #[[SYNC]]
define void @calls_recursion(ptr %p) "metal.kernel" {
  call void @ping(ptr %p, i1 true)
  ret void
}

; CHECK: define void @calls_convergent() local_unnamed_addr #[[SYNC]]
define void @calls_convergent() "metal.kernel" {
  call void @barrier()
  ret void
}

; CHECK: define void @volatile_load(ptr %p) local_unnamed_addr #[[SYNC]]
define void @volatile_load(ptr %p) "metal.kernel" {
  %v = load volatile i32, ptr %p
  ret void
}

; CHECK: define internal void @was_private() local_unnamed_addr #[[NOSYNC]]
define private void @was_private() "metal.kernel" {
  ret void
}

; CHECK: define void @was_linkonce() local_unnamed_addr #[[NOSYNC]]
define linkonce_odr dso_local void @was_linkonce() "metal.kernel" {
  ret void
}

; CHECK: define void @not_a_kernel() #[[OTHER:[0-9]+]]
define void @not_a_kernel() "target-cpu"="apple-m1" {
  ret void
}

attributes #0 = { "metal.kernel"="true" "frame-pointer"="none" "target-cpu"="apple-m1" "target-features"="+air2_7" }

; CHECK-DAG: attributes #[[PLAIN]] = { mustprogress nofree norecurse nosync nounwind willreturn "approx-func-fp-math"="true" "frame-pointer"="none" "metal.kernel"="true" "min-legal-vector-width"="0" "no-builtins" "no-infs-fp-math"="true" "no-nans-fp-math"="true" "no-signed-zeros-fp-math"="true" "no-trapping-math"="true" "stack-protector-buffer-size"="8" "unsafe-fp-math"="true" }
; CHECK-DAG: attributes #[[SYNC]] = { mustprogress nofree norecurse nounwind willreturn "approx-func-fp-math"="true" "frame-pointer"="all"
; CHECK-DAG: attributes #[[NOSYNC]] = { mustprogress nofree norecurse nosync nounwind willreturn "approx-func-fp-math"="true" "frame-pointer"="all"
; CHECK-DAG: attributes #[[OTHER]] = { "target-cpu"="apple-m1" }
