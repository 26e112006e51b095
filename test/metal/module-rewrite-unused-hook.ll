; A hook that is declared but never called stays, and nothing is created.
; RUN: %xelrt-plix-opt -passes=plix-metal-module-rewrite %s | FileCheck %s

target triple = "air64-apple-macosx15.0.0"

; CHECK-NOT: @.vexa.log
; CHECK-NOT: air.os_log
; CHECK:     declare void @__vexa_metal_os_log_64(ptr)
; CHECK-NOT: air.os_log
declare void @__vexa_metal_os_log_64(ptr)

define void @kernel() {
  ret void
}
