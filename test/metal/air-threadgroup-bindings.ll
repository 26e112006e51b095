; Threadgroup declarations become constant bindings listed in
; "air.global_bindings"; each use loads the pointer right before it, a PHI
; in its incoming block, a constant expression after it became an
; instruction.
; RUN: %xelrt-plix-opt -passes=plix-air-threadgroup-bindings %s | FileCheck %s
; RUN: sed -e 's/= external addrspace(3) global \(.*\)$/= internal addrspace(3) global \1 undef/' %s | %xelrt-plix-opt -passes=plix-air-threadgroup-bindings | FileCheck %s --check-prefix=NONE

target datalayout = "e-m:o-i64:64-i128:128-n32:64-S128"
target triple = "air64-apple-macosx15.0.0"

; CHECK: @tile = internal unnamed_addr addrspace(2) externally_initialized constant ptr addrspace(3) undef, align 8
; CHECK: @count = internal unnamed_addr addrspace(2) externally_initialized constant ptr addrspace(3) undef, align 8
; CHECK: @defined = addrspace(3) global i32 0
; CHECK: @local = internal addrspace(3) global i32 undef
; CHECK: @half_value = internal unnamed_addr addrspace(2)
; CHECK: @wide = internal unnamed_addr addrspace(2)
; CHECK: @byte = internal unnamed_addr addrspace(2)
; CHECK: @short_value = internal unnamed_addr addrspace(2)
; CHECK: @odd = internal unnamed_addr addrspace(2)
@tile = external addrspace(3) global [64 x float]
@count = external addrspace(3) global i32
@defined = addrspace(3) global i32 0
@local = internal addrspace(3) global i32 undef
@half_value = external addrspace(3) global half
@wide = external addrspace(3) global i64
@byte = external addrspace(3) global i8
@short_value = external addrspace(3) global i16
@odd = external addrspace(3) global i24
; NONE: @tile = internal addrspace(3) global [64 x float] undef
; NONE-NOT: air.global_bindings

; CHECK-LABEL: define void @k(
; CHECK-NEXT:  entry:
; CHECK-NEXT:    %[[T1:tile.tg[0-9]*]] = load ptr addrspace(3), ptr addrspace(2) @tile, align 8
; CHECK-NEXT:    %a = getelementptr [64 x float], ptr addrspace(3) %[[T1]], i64 0, i64 %i
; CHECK-NEXT:    %[[C1:count.tg[0-9]*]] = load ptr addrspace(3), ptr addrspace(2) @count, align 8
; CHECK-NEXT:    %[[C2:count.tg[0-9]*]] = load ptr addrspace(3), ptr addrspace(2) @count, align 8
; CHECK-NEXT:    %same = icmp eq ptr addrspace(3) %[[C2]], %[[C1]]
; CHECK-NEXT:    %[[T2:tile.tg[0-9]*]] = load ptr addrspace(3), ptr addrspace(2) @tile, align 8
; CHECK-NEXT:    [[CE:%.*]] = getelementptr inbounds [64 x float], ptr addrspace(3) %[[T2]], i64 0, i64 4
; CHECK-NEXT:    %f = load float, ptr addrspace(3) [[CE]]
; CHECK-NEXT:    %half_value.tg = load ptr addrspace(3), ptr addrspace(2) @half_value, align 8
; CHECK-NEXT:    %h = load half, ptr addrspace(3) %half_value.tg
; CHECK:         %[[C3:count.tg[0-9]*]] = load ptr addrspace(3), ptr addrspace(2) @count, align 8
; CHECK-NEXT:    br i1 %c
; CHECK:       left:
; CHECK-NEXT:    %[[C4:count.tg[0-9]*]] = load ptr addrspace(3), ptr addrspace(2) @count, align 8
; CHECK-NEXT:    br label %join
; CHECK:       join:
; CHECK-NEXT:    %p = phi ptr addrspace(3) [ %[[C4]], %left ], [ %[[C3]], %entry ]
define void @k(i64 %i, i1 %c) "metal.kernel" {
entry:
  %a = getelementptr [64 x float], ptr addrspace(3) @tile, i64 0, i64 %i
  %same = icmp eq ptr addrspace(3) @count, @count
  %f = load float, ptr addrspace(3) getelementptr inbounds ([64 x float], ptr addrspace(3) @tile, i64 0, i64 4)
  %h = load half, ptr addrspace(3) @half_value
  %w = load i64, ptr addrspace(3) @wide
  %b = load i8, ptr addrspace(3) @byte
  %s = load i16, ptr addrspace(3) @short_value
  %o = load i24, ptr addrspace(3) @odd
  br i1 %c, label %left, label %join
left:
  br label %join
join:
  %p = phi ptr addrspace(3) [ @count, %left ], [ @count, %entry ]
  ret void
}

; CHECK: !air.global_bindings = !{![[T:[0-9]+]], ![[C:[0-9]+]], ![[H:[0-9]+]], ![[W:[0-9]+]], ![[B:[0-9]+]], ![[S:[0-9]+]], ![[O:[0-9]+]]}
; CHECK-DAG: ![[T]] = !{!"air.global_binding", ptr addrspace(2) @tile, ![[TD:[0-9]+]]}
; CHECK-DAG: ![[TD]] = !{i32 -1, !"air.buffer", !"air.location_index", i32 0, i32 1, !"air.read_write", !"air.address_space", i32 3, !"air.arg_type_size", i32 4, !"air.arg_type_align_size", i32 4, !"air.arg_type_name", !"void", !"air.arg_name", !"tile"}
; CHECK-DAG: ![[C]] = !{!"air.global_binding", ptr addrspace(2) @count, ![[CD:[0-9]+]]}
; CHECK-DAG: ![[CD]] = !{{{.*}} !"air.arg_type_size", i32 4, !"air.arg_type_align_size", i32 4, !"air.arg_type_name", !"int", !"air.arg_name", !"count"}
; CHECK-DAG: ![[H]] = !{!"air.global_binding", ptr addrspace(2) @half_value, ![[HD:[0-9]+]]}
; CHECK-DAG: ![[HD]] = !{{{.*}} i32 2, {{.*}} i32 2, !"air.arg_type_name", !"half", !"air.arg_name", !"half_value"}
; CHECK-DAG: ![[W]] = !{!"air.global_binding", ptr addrspace(2) @wide, ![[WD:[0-9]+]]}
; CHECK-DAG: ![[WD]] = !{{{.*}} i32 8, {{.*}} i32 8, !"air.arg_type_name", !"long", !"air.arg_name", !"wide"}
; CHECK-DAG: ![[B]] = !{!"air.global_binding", ptr addrspace(2) @byte, ![[BD:[0-9]+]]}
; CHECK-DAG: ![[BD]] = !{{{.*}} i32 1, {{.*}} i32 1, !"air.arg_type_name", !"char", !"air.arg_name", !"byte"}
; CHECK-DAG: ![[S]] = !{!"air.global_binding", ptr addrspace(2) @short_value, ![[SD:[0-9]+]]}
; CHECK-DAG: ![[SD]] = !{{{.*}} i32 2, {{.*}} i32 2, !"air.arg_type_name", !"short", !"air.arg_name", !"short_value"}
; CHECK-DAG: ![[O]] = !{!"air.global_binding", ptr addrspace(2) @odd, ![[OD:[0-9]+]]}
; CHECK-DAG: ![[OD]] = !{{{.*}} i32 4, {{.*}} i32 4, !"air.arg_type_name", !"void", !"air.arg_name", !"odd"}
