; The declaration that follows the function being rewritten is erased while
; the pass manager walks the functions: the walk goes on to the next one (the
; AddressSanitizer stage runs this too).
; RUN: %xelrt-plix-opt -passes='function(plix-instruction-rewrite)' %s | FileCheck %s

target triple = "air64-apple-macosx15.0.0"

; CHECK:      define void @f(ptr %p) {
; CHECK-NEXT:   ret void
; CHECK-NOT:  @free
; CHECK:      define i32 @g(<2 x i32> %v) {
; CHECK-NEXT:   extractelement
define void @f(ptr %p) {
  call void @free(ptr %p)
  ret void
}
declare void @free(ptr)
define i32 @g(<2 x i32> %v) {
  %r = call i32 @llvm.vector.reduce.add.v2i32(<2 x i32> %v)
  ret i32 %r
}
