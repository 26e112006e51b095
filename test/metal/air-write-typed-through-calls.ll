; Kernel buffers that only flow into calls take the element type of the
; callee's parameter, in whichever order the functions come: the AIR
; signature and the "air.kernel" record agree after the back end's seven
; passes and the writer, as LLVM 14 reads them.
; DEFINE: %{pipeline} = plix-metal-verifier,plix-metal-module-rewrite,function(plix-instruction-rewrite),plix-metal-air,plix-pointer-rewriter,plix-metal-rewrite-di,plix-metal-verifier
; RUN: %xelrt-plix-opt -passes='%{pipeline}' %s -o %t.ll
; RUN: %air-write %t.ll -o %t.air
; RUN: /usr/bin/opt-14 -mtriple=x86_64-apple-macosx -passes=verify -disable-output %t.air
; RUN: /usr/bin/llvm-dis-14 %t.air -o - | FileCheck %s

target triple = "air64-apple-macosx15.0.0"

; The callee comes first.
define internal i32 @get(ptr %p) {
  %v = load i32, ptr %p
  ret i32 %v
}

define void @after_callee(ptr %a, ptr %o) "metal.kernel"="true" {
  %v = call i32 @get(ptr %a)
  store i32 %v, ptr %o
  ret void
}

; The callee comes later, and a chain of two calls against module order.
define void @before_callee(ptr %a, ptr %o) "metal.kernel"="true" {
  %v = call i16 @middle(ptr %a)
  store i16 %v, ptr %o
  ret void
}

define internal i16 @middle(ptr %p) {
  %v = call i16 @load_short(ptr %p)
  ret i16 %v
}

define internal i16 @load_short(ptr %p) {
  %v = load i16, ptr %p
  ret i16 %v
}

; CHECK: define void @after_callee(i32 addrspace(1)* {{.*}}%a, i32 addrspace(1)* {{.*}}%o,
; CHECK: define void @before_callee(i16 addrspace(1)* {{.*}}%a, i16 addrspace(1)* {{.*}}%o,
; CHECK: !{void (i32 addrspace(1)*, i32 addrspace(1)*, {{.*}})* @after_callee, !{{[0-9]+}}, ![[AFTER:[0-9]+]]}
; CHECK: ![[AFTER]] = !{![[AFTER_A:[0-9]+]], ![[AFTER_O:[0-9]+]]
; CHECK: ![[AFTER_A]] = !{i32 0, !"air.buffer", {{.*}}, !"air.arg_type_name", !"int", !"air.arg_name", !"a"}
; CHECK: !{void (i16 addrspace(1)*, i16 addrspace(1)*, {{.*}})* @before_callee, !{{[0-9]+}}, ![[BEFORE:[0-9]+]]}
; CHECK: ![[BEFORE]] = !{![[BEFORE_A:[0-9]+]], ![[BEFORE_O:[0-9]+]]
; CHECK: ![[BEFORE_A]] = !{i32 0, !"air.buffer", {{.*}}, !"air.arg_type_name", !"short", !"air.arg_name", !"a"}
