; Only direct calls of malloc and free with their own types are removed: an
; invoke stays, and so does the declaration it uses; free goes.
; RUN: %xelrt-plix-opt -passes='function(plix-instruction-rewrite)' %s | FileCheck %s

target triple = "air64-apple-macosx15.0.0"

; CHECK-LABEL: define ptr @allocate()
; CHECK:         %p = invoke ptr @malloc(i64 8)
; CHECK:         %q = call ptr @malloc(i32 8)
; CHECK-NOT:     call void @free
define ptr @allocate() personality ptr null {
entry:
  %p = invoke ptr @malloc(i64 8) to label %done unwind label %failed
done:
  %q = call ptr @malloc(i32 8)
  call void @free(ptr %q)
  ret ptr %p
failed:
  %pad = landingpad { ptr, i32 } cleanup
  ret ptr null
}

; CHECK:     declare ptr @malloc(i64)
; CHECK-NOT: declare void @free
declare ptr @malloc(i64)
declare void @free(ptr)
