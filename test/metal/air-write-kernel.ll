; A kernel through the whole Metal road short of Apple's compiler: the AIR
; module pass gives it its Metal signature and record, the AIR writer writes
; it, LLVM 22's analyser reads the Darwin wrapper and typed pointers, and
; LLVM 14 reads the typed kernel signature back and verifies the module.
; RUN: %xelrt-plix-opt -passes=plix-metal-air %s -o %t.ll
; RUN: %air-write %t.ll -o %t.air
; RUN: llvm-bcanalyzer -dump %t.air | FileCheck %s --check-prefix=DUMP
; RUN: /usr/bin/llvm-dis-14 %t.air -o - | FileCheck %s --check-prefix=DIS
; RUN: /usr/bin/opt-14 -mtriple=x86_64-apple-macosx -passes=verify -disable-output %t.air
; The AIR pass's kernels through the back end's seven passes and the writer:
; LLVM 14 reads and verifies each.
; DEFINE: %{pipeline} = plix-metal-verifier,plix-metal-module-rewrite,function(plix-instruction-rewrite),plix-metal-air,plix-pointer-rewriter,plix-metal-rewrite-di,plix-metal-verifier
; RUN: %xelrt-plix-opt -passes='%{pipeline}' %S/air-pass-kernels.ll -o %t.air-pass-kernels.ll
; RUN: %air-write %t.air-pass-kernels.ll -o %t.air-pass-kernels.air
; RUN: /usr/bin/opt-14 -mtriple=x86_64-apple-macosx -passes=verify -disable-output %t.air-pass-kernels.air
; RUN: %xelrt-plix-opt -passes='%{pipeline}' %S/air-kernel-attributes.ll -o %t.air-kernel-attributes.ll
; RUN: %air-write %t.air-kernel-attributes.ll -o %t.air-kernel-attributes.air
; RUN: /usr/bin/opt-14 -mtriple=x86_64-apple-macosx -passes=verify -disable-output %t.air-kernel-attributes.air
; RUN: %xelrt-plix-opt -passes='%{pipeline}' %S/air-kernel-pointers.ll -o %t.air-kernel-pointers.ll
; RUN: %air-write %t.air-kernel-pointers.ll -o %t.air-kernel-pointers.air
; RUN: /usr/bin/opt-14 -mtriple=x86_64-apple-macosx -passes=verify -disable-output %t.air-kernel-pointers.air
; RUN: %xelrt-plix-opt -passes='%{pipeline}' %S/air-module-metadata.ll -o %t.air-module-metadata.ll
; RUN: %air-write %t.air-module-metadata.ll -o %t.air-module-metadata.air
; RUN: /usr/bin/opt-14 -mtriple=x86_64-apple-macosx -passes=verify -disable-output %t.air-module-metadata.air
; RUN: %xelrt-plix-opt -passes='%{pipeline}' %S/air-module-metadata-existing.ll -o %t.air-module-metadata-existing.ll
; RUN: %air-write %t.air-module-metadata-existing.ll -o %t.air-module-metadata-existing.air
; RUN: /usr/bin/opt-14 -mtriple=x86_64-apple-macosx -passes=verify -disable-output %t.air-module-metadata-existing.air
; RUN: %xelrt-plix-opt -passes='%{pipeline}' %S/air-thread-arguments.ll -o %t.air-thread-arguments.ll
; RUN: %air-write %t.air-thread-arguments.ll -o %t.air-thread-arguments.air
; RUN: /usr/bin/opt-14 -mtriple=x86_64-apple-macosx -passes=verify -disable-output %t.air-thread-arguments.air
; RUN: %xelrt-plix-opt -passes='%{pipeline}' %S/air-threadgroup-bindings.ll -o %t.air-threadgroup-bindings.ll
; RUN: %air-write %t.air-threadgroup-bindings.ll -o %t.air-threadgroup-bindings.air
; RUN: /usr/bin/opt-14 -mtriple=x86_64-apple-macosx -passes=verify -disable-output %t.air-threadgroup-bindings.air

; DUMP: <BITCODE_WRAPPER_HEADER Magic=0x0b17c0de Version=0x00000000 Offset=0x00000014
; DUMP: <TYPE_BLOCK_ID
; DUMP-NOT: OPAQUE_POINTER
; DUMP: </TYPE_BLOCK_ID>
; DUMP: record string = 'air.kernel'
; DUMP: <FUNCTION_BLOCK

; DIS: define void @scale(float addrspace(1)* "air-buffer-no-alias" "nocapture" "noundef" "readonly" %in,
; DIS-SAME: float addrspace(1)* "air-buffer-no-alias" "nocapture" "noundef" "writeonly" %out,
; DIS-SAME: float addrspace(2)* "air-buffer-no-alias" "nocapture" "noundef" "readonly" %factor,
; DIS-SAME: <3 x i32> %threadgroup_position_in_grid, <3 x i32> %thread_position_in_threadgroup, <3 x i32> %threads_per_threadgroup, <3 x i32> %threads_per_grid, i32 %thread_index_in_simdgroup)
; DIS: load float, float addrspace(2)* %factor
; DIS: getelementptr inbounds float, float addrspace(1)* %in
; DIS: store float %s, float addrspace(1)*
; DIS: !air.kernel = !{![[KERNEL:[0-9]+]]}
; DIS: ![[KERNEL]] = !{void (float addrspace(1)*, float addrspace(1)*, float addrspace(2)*, <3 x i32>, <3 x i32>, <3 x i32>, <3 x i32>, i32)* @scale,

target datalayout = "e-p:64:64:64-i1:8:8-i8:8:8-i16:16:16-i32:32:32-i64:64:64-f32:32:32-f64:64:64-v16:16:16-v24:32:32-v32:32:32-v48:64:64-v64:64:64-v96:128:128-v128:128:128-v192:256:256-v256:256:256-v512:512:512-v1024:1024:1024-n8:16:32"
target triple = "air64-apple-macosx15.0.0"

declare i32 @air.thread_position_in_grid.x()

define void @scale(ptr %in, ptr %out, float %factor) "metal.kernel" {
entry:
  %i = call i32 @air.thread_position_in_grid.x()
  %i64 = zext i32 %i to i64
  %pi = getelementptr inbounds float, ptr %in, i64 %i64
  %v = load float, ptr %pi, align 4
  %s = fmul float %v, %factor
  %po = getelementptr inbounds float, ptr %out, i64 %i64
  store float %s, ptr %po, align 4
  ret void
}
