; The Metal back end's seven passes by their textual names on the kernels of
; the AIR pass test: every module verifies after each pass (the driver
; checks), and the result is in AIR form.
; RUN: %xelrt-plix-opt -passes='plix-metal-verifier,plix-metal-module-rewrite,function(plix-instruction-rewrite),plix-metal-air,plix-pointer-rewriter,plix-metal-rewrite-di,plix-metal-verifier' %S/air-pass-kernels.ll | FileCheck %s
; A wide floating-point type stops the pipeline at its first pass.
; RUN: not %xelrt-plix-opt -passes=plix-metal-verifier %s 2>&1 | FileCheck %s --check-prefix=WIDE

; CHECK: target triple = "air64-apple-macosx26.0.0"
; CHECK: define void @vector_add(ptr addrspace(1)
; CHECK: !air.kernel = !{!{{[0-9]+}}, !{{[0-9]+}}, !{{[0-9]+}}, !{{[0-9]+}}, !{{[0-9]+}}, !{{[0-9]+}}}

; WIDE: argument 'x' has unsupported type 'double'
; WIDE-NEXT: Function 'k' has Metal-unsupported instructions
; WIDE-NEXT: LLVM ERROR: Failed to verify LLVM IR for Metal
define void @k(double %x) "metal.kernel" {
  ret void
}
