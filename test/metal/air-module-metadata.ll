; The AIR module records: created when missing, kept when present; the
; "Debug Info Version" flag goes; a flag the front end already set is not
; added a second time.
; RUN: %xelrt-plix-opt -passes=plix-air-module-metadata %s | FileCheck %s
; RUN: sed -e 's/^source_filename = .*/source_filename = "add.vexa.txt"/' %s | %xelrt-plix-opt -passes=plix-air-module-metadata | FileCheck %s --check-prefix=OTHER
; RUN: sed -e 's/^source_filename = .*/source_filename = "add.VEXA"/' %s | %xelrt-plix-opt -passes=plix-air-module-metadata | FileCheck %s --check-prefix=UPPER
; RUN: sed -e 's/^source_filename = .*/source_filename = ""/' %s | %xelrt-plix-opt -passes=plix-air-module-metadata | FileCheck %s --check-prefix=EMPTY
; RUN: %xelrt-plix-opt -passes=plix-air-module-metadata,plix-air-module-metadata %s | FileCheck %s --check-prefix=TWICE

source_filename = "kernels/add.vexa"
target triple = "air64-apple-macosx15.0.0"

; CHECK: source_filename = "kernels/add.metal"
; OTHER: source_filename = "add.vexa.txt"
; OTHER: !air.source_file_name = !{![[N:[0-9]+]]}
; OTHER: ![[N]] = !{!"add.vexa.txt"}
; UPPER: source_filename = "add.VEXA"
; EMPTY: source_filename = "debug_gpu_status.metal"
; EMPTY: !air.source_file_name = !{![[N:[0-9]+]]}
; EMPTY: ![[N]] = !{!"debug_gpu_status.metal"}

define void @k() "metal.kernel" {
  ret void
}

!llvm.module.flags = !{!0, !1}
!0 = !{i32 2, !"Debug Info Version", i32 3}
!1 = !{i32 1, !"wchar_size", i32 4}

; CHECK: !llvm.module.flags = !{![[W:[0-9]+]], ![[SDK:[0-9]+]], ![[FP:[0-9]+]], ![[MDB:[0-9]+]], ![[MCB:[0-9]+]], ![[MTB:[0-9]+]], ![[MT:[0-9]+]], ![[MRW:[0-9]+]], ![[MS:[0-9]+]]}
; CHECK: !air.kernel = !{}
; CHECK: !air.compile_options = !{![[D:[0-9]+]], ![[F:[0-9]+]], ![[B:[0-9]+]]}
; CHECK: !air.language_version = !{![[L:[0-9]+]]}
; CHECK: !air.source_file_name = !{![[S:[0-9]+]]}
; CHECK: !llvm.ident = !{![[I:[0-9]+]]}
; CHECK: !air.version = !{![[V:[0-9]+]]}
; CHECK-DAG: ![[D]] = !{!"air.compile.denorms_disable"}
; CHECK-DAG: ![[F]] = !{!"air.compile.fast_math_disable"}
; CHECK-DAG: ![[B]] = !{!"air.compile.framebuffer_fetch_enable"}
; CHECK-DAG: ![[L]] = !{!"Metal", i32 3, i32 2, i32 0}
; CHECK-DAG: ![[S]] = !{!"kernels/add.metal"}
; CHECK-DAG: ![[I]] = !{!"Apple metal version 32023.620 (metalfe-32023.620)"}
; CHECK-DAG: ![[W]] = !{i32 1, !"wchar_size", i32 4}
; CHECK-DAG: ![[SDK]] = !{i32 1, !"SDK Version", [2 x i32] [i32 15, i32 5]}
; CHECK-DAG: ![[FP]] = !{i32 4, !"frame-pointer", i32 2}
; CHECK-DAG: ![[MDB]] = !{i32 7, !"air.max_device_buffers", i32 31}
; CHECK-DAG: ![[MCB]] = !{i32 7, !"air.max_constant_buffers", i32 31}
; CHECK-DAG: ![[MTB]] = !{i32 7, !"air.max_threadgroup_buffers", i32 31}
; CHECK-DAG: ![[MT]] = !{i32 7, !"air.max_textures", i32 128}
; CHECK-DAG: ![[MRW]] = !{i32 7, !"air.max_read_write_textures", i32 8}
; CHECK-DAG: ![[MS]] = !{i32 7, !"air.max_samplers", i32 16}
; CHECK-DAG: ![[V]] = !{i32 2, i32 7, i32 0}
; CHECK-NOT: Debug Info Version

; A second run changes nothing: every record is already there.
; TWICE: !llvm.module.flags = !{![[W:[0-9]+]], ![[SDK:[0-9]+]], ![[FP:[0-9]+]], ![[MDB:[0-9]+]], ![[MCB:[0-9]+]], ![[MTB:[0-9]+]], ![[MT:[0-9]+]], ![[MRW:[0-9]+]], ![[MS:[0-9]+]]}
; TWICE: !air.compile_options = !{![[D:[0-9]+]], ![[F:[0-9]+]], ![[B:[0-9]+]]}
; TWICE: !air.version = !{![[V:[0-9]+]]}
