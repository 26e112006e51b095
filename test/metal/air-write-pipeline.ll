; Modules through the back end's seven passes and the AIR writer, read back
; and verified by LLVM 14. The pointer rewriter leaves a bitcast in front of
; every use of a kernel's buffers, and their element types still come from
; those uses; every typed pointer stays in its value's own address space.
; DEFINE: %{pipeline} = plix-metal-verifier,plix-metal-module-rewrite,function(plix-instruction-rewrite),plix-metal-air,plix-pointer-rewriter,plix-metal-rewrite-di,plix-metal-verifier
; RUN: %xelrt-plix-opt -passes='%{pipeline}' %S/air-write-kernel.ll -o %t.kernel.ll
; RUN: %air-write %t.kernel.ll -o %t.kernel.air
; RUN: /usr/bin/opt-14 -mtriple=x86_64-apple-macosx -passes=verify -disable-output %t.kernel.air
; RUN: /usr/bin/llvm-dis-14 %t.kernel.air -o - | FileCheck %s --check-prefix=KERNEL
; RUN: %xelrt-plix-opt -passes='%{pipeline}' %s -o %t.generic.ll
; RUN: %air-write %t.generic.ll -o %t.generic.air
; RUN: /usr/bin/opt-14 -mtriple=x86_64-apple-macosx -passes=verify -disable-output %t.generic.air
; RUN: /usr/bin/llvm-dis-14 %t.generic.air -o - | FileCheck %s --check-prefix=GENERIC
; RUN: %xelrt-plix-opt -passes='%{pipeline}' %S/air-fold-device-casts.ll -o %t.air-fold-device-casts.ll
; RUN: %air-write %t.air-fold-device-casts.ll -o %t.air-fold-device-casts.air
; RUN: /usr/bin/opt-14 -mtriple=x86_64-apple-macosx -passes=verify -disable-output %t.air-fold-device-casts.air
; RUN: %xelrt-plix-opt -passes='%{pipeline}' %S/module-rewrite.ll -o %t.module-rewrite.ll
; RUN: %air-write %t.module-rewrite.ll -o %t.module-rewrite.air
; RUN: /usr/bin/opt-14 -mtriple=x86_64-apple-macosx -passes=verify -disable-output %t.module-rewrite.air
; RUN: %xelrt-plix-opt -passes='%{pipeline}' %S/instruction-rewrite.ll -o %t.instruction-rewrite.ll
; RUN: %air-write %t.instruction-rewrite.ll -o %t.instruction-rewrite.air
; RUN: /usr/bin/opt-14 -mtriple=x86_64-apple-macosx -passes=verify -disable-output %t.instruction-rewrite.air

; KERNEL: define void @scale(float addrspace(1)* {{.*}}%in, float addrspace(1)* {{.*}}%out, float addrspace(2)* {{.*}}%factor,
; KERNEL: getelementptr inbounds float, float addrspace(1)*
; KERNEL: ![[KERNEL:[0-9]+]] = !{void (float addrspace(1)*, float addrspace(1)*, float addrspace(2)*, <3 x i32>, <3 x i32>, <3 x i32>, <3 x i32>, i32)* @scale,

; An external definition with generic pointers is no Metal kernel: its
; parameters stay generic, typed by their uses (a float where none tells, as for %q),
; and the values they flow into keep the writer's untyped pointer.
; GENERIC: define void @helper(i64* %p, float* %unused, i32 (i32)* %f, float* %q, i1 %c)
; GENERIC: select i1 %c, {}* %{{[0-9]+}}, {}* %{{[0-9]+}}

target datalayout = "e-p:64:64:64-i1:8:8-i8:8:8-i16:16:16-i32:32:32-i64:64:64-f32:32:32-f64:64:64-v16:16:16-v24:32:32-v32:32:32-v48:64:64-v64:64:64-v96:128:128-v128:128:128-v192:256:256-v256:256:256-v512:512:512-v1024:1024:1024-n8:16:32"
target triple = "air64-apple-macosx15.0.0"

define void @helper(ptr %p, ptr %unused, ptr %f, ptr %q, i1 %c) {
  %v = load i64, ptr %p
  %r = call i32 %f(i32 1)
  %pick = select i1 %c, ptr %p, ptr %q
  store i64 %v, ptr %pick
  call void @helper(ptr %pick, ptr %p, ptr %f, ptr %q, i1 %c)
  ret void
}
