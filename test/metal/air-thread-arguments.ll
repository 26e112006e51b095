; Kernels and every function that reads a thread position, directly or
; through callees defined before or after it, get five trailing arguments;
; the reads become those arguments.
; RUN: %xelrt-plix-opt -passes=plix-air-thread-arguments %s | FileCheck %s --check-prefix=ARGS
; RUN: %xelrt-plix-opt -passes=plix-air-thread-arguments,plix-air-thread-builtin-calls %s | FileCheck %s

target datalayout = "e-m:o-i64:64-i128:128-n32:64-S128"
target triple = "air64-apple-macosx15.0.0"

declare i32 @air.thread_position_in_threadgroup.z()
declare i32 @air.threads_per_grid.y()
declare i64 @air.threadgroup_position_in_grid.x()
declare i32 @air.thread_index_in_simdgroup()
declare i16 @air.thread_index_in_simdgroup.x()
declare <3 x i32> @air.threads_per_threadgroup()
declare i32 @air.threads_per_grid.w()

; A function that reads nothing and calls nothing collected stays.
; CHECK-LABEL: define i32 @untouched(i32 %a)
define i32 @untouched(i32 %a) {
  ret i32 %a
}

; The caller stands before its callee: it is collected all the same and
; passes its own trailing arguments down.
; CHECK-LABEL: define i32 @caller_first(
; CHECK-SAME:    i32 %a, ptr %b, i64 %c, <3 x i32> %threadgroup_position_in_grid, <3 x i32> %thread_position_in_threadgroup, <3 x i32> %threads_per_threadgroup, <3 x i32> %threads_per_grid, i32 %thread_index_in_simdgroup) local_unnamed_addr #[[THREE:[0-9]+]]
; CHECK-NEXT:    %{{[0-9]+}} = call i32 @reads_z(i32 %a, <3 x i32> %threadgroup_position_in_grid, <3 x i32> %thread_position_in_threadgroup, <3 x i32> %threads_per_threadgroup, <3 x i32> %threads_per_grid, i32 %thread_index_in_simdgroup)
define internal fastcc i32 @caller_first(i32 %a, ptr %b, i64 %c) {
  %r = call i32 @reads_z(i32 %a)
  ret i32 %r
}

; CHECK-LABEL: define i32 @reads_z(i32 %a, <3 x i32> %threadgroup_position_in_grid, <3 x i32> %thread_position_in_threadgroup,
; CHECK:         [[Z:%.*]] = extractelement <3 x i32> %thread_position_in_threadgroup, i64 2
; CHECK-NEXT:    [[Y:%.*]] = extractelement <3 x i32> %threads_per_grid, i64 1
; CHECK-NEXT:    [[X:%.*]] = extractelement <3 x i32> %threadgroup_position_in_grid, i64 0
; CHECK-NEXT:    [[X64:%.*]] = zext i32 [[X]] to i64
; CHECK-NEXT:    [[L:%.*]] = trunc i32 %thread_index_in_simdgroup to i16
; CHECK-NEXT:    %sum = add i32 [[Z]], [[Y]]
; CHECK-NEXT:    %sum2 = add i32 %sum, %thread_index_in_simdgroup
; CHECK-NEXT:    %v = add <3 x i32> %threads_per_threadgroup, zeroinitializer
; CHECK-NEXT:    %w = call i32 @air.threads_per_grid.w()
; CHECK-NEXT:    ret i32 %sum2
define i32 @reads_z(i32 %a) {
  %z = call i32 @air.thread_position_in_threadgroup.z()
  %y = call i32 @air.threads_per_grid.y()
  %x = call i64 @air.threadgroup_position_in_grid.x()
  %lane = call i32 @air.thread_index_in_simdgroup()
  %narrow = call i16 @air.thread_index_in_simdgroup.x()
  %whole = call <3 x i32> @air.threads_per_threadgroup()
  %sum = add i32 %z, %y
  %sum2 = add i32 %sum, %lane
  %v = add <3 x i32> %whole, zeroinitializer
  %w = call i32 @air.threads_per_grid.w()
  ret i32 %sum2
}

; A kernel that reads nothing still gets the arguments.
; CHECK-LABEL: define void @empty_kernel(
; CHECK-SAME:    <3 x i32> %threadgroup_position_in_grid, <3 x i32> %thread_position_in_threadgroup, <3 x i32> %threads_per_threadgroup, <3 x i32> %threads_per_grid, i32 %thread_index_in_simdgroup) local_unnamed_addr #[[ZERO:[0-9]+]]
define void @empty_kernel() "metal.kernel" {
  ret void
}

; A kernel calling both passes its own arguments on.
; CHECK-LABEL: define void @kernel(ptr %p, <3 x i32> %threadgroup_position_in_grid,
; CHECK-NEXT:    %{{[0-9]+}} = call i32 @caller_first(i32 1, ptr %p, i64 2, <3 x i32> %threadgroup_position_in_grid, <3 x i32> %thread_position_in_threadgroup, <3 x i32> %threads_per_threadgroup, <3 x i32> %threads_per_grid, i32 %thread_index_in_simdgroup)
; CHECK-NEXT:    call void @empty_kernel(<3 x i32> %threadgroup_position_in_grid,
define void @kernel(ptr %p) "metal.kernel" {
  %r = call fastcc i32 @caller_first(i32 1, ptr %p, i64 2)
  call void @empty_kernel()
  ret void
}

; ARGS-NOT: .tmp
; ARGS: call i32 @air.thread_position_in_threadgroup.z()
; CHECK-DAG: attributes #[[THREE]] = { "memory"="argmem: readwrite" "metal.thread_args_added"="true" "metal.thread_index_in_simdgroup_idx"="7" "metal.thread_position_in_threadgroup_idx"="4" "metal.threadgroup_position_in_grid_idx"="3" "metal.threads_per_grid_idx"="6" "metal.threads_per_threadgroup_idx"="5" }
; CHECK-DAG: attributes #[[ZERO]] = { "memory"="argmem: readwrite" "metal.kernel" "metal.thread_args_added"="true" "metal.thread_index_in_simdgroup_idx"="4" "metal.thread_position_in_threadgroup_idx"="1" "metal.threadgroup_position_in_grid_idx"="0" "metal.threads_per_grid_idx"="3" "metal.threads_per_threadgroup_idx"="2" }
