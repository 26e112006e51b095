; A module with its own AIR records keeps them; with "SDK Version" it gets
; none of the AIR flags, but still loses "Debug Info Version".
; RUN: %xelrt-plix-opt -passes=plix-air-module-metadata %s | FileCheck %s

source_filename = "kernels/add.vexa"
target triple = "air64-apple-macosx15.0.0"

define void @k() "metal.kernel" {
  ret void
}

; CHECK: source_filename = "kernels/add.metal"
; CHECK: !air.version = !{![[V:[0-9]+]]}
; CHECK: !air.source_file_name = !{![[S:[0-9]+]]}
; CHECK: !llvm.module.flags = !{![[SDK:[0-9]+]]}
; CHECK-NOT: !air.version =
; CHECK-DAG: ![[V]] = !{i32 9, i32 9, i32 9}
; CHECK-DAG: ![[S]] = !{!"mine.metal"}
; CHECK-DAG: ![[SDK]] = !{i32 1, !"SDK Version", [2 x i32] [i32 14, i32 0]}
; CHECK-NOT: wchar_size
; CHECK-NOT: Debug Info Version
!air.version = !{!0}
!air.source_file_name = !{!1}
!llvm.module.flags = !{!2, !3}
!0 = !{i32 9, i32 9, i32 9}
!1 = !{!"mine.metal"}
!2 = !{i32 2, !"Debug Info Version", i32 3}
!3 = !{i32 1, !"SDK Version", [2 x i32] [i32 14, i32 0]}
