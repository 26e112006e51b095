; The driver refuses what opt would refuse, and names what it could not do.
; RUN: not %xelrt-plix-opt -passes=plix-pointer-rewrite %s 2>&1 | FileCheck %s --check-prefix=UNKNOWN
; RUN: sed -e 's/^;BROKEN //' %s | not %xelrt-plix-opt 2>&1 | FileCheck %s --check-prefix=BROKEN
; RUN: %xelrt-plix-opt %s | FileCheck %s --check-prefix=SAME
; RUN: %xelrt-plix-opt -host-target %s | FileCheck %s --check-prefix=HOST

; UNKNOWN: xelrt-plix-opt: unknown {{(module )?}}pass name
; BROKEN:  xelrt-plix-opt: the module does not verify as read:
; BROKEN-NEXT: Only PHI nodes may reference their own value!
; SAME:    target triple = "air64-apple-macosx15.0.0"
; HOST:    target datalayout = "e-
; HOST:    target triple = "x86_64-

target triple = "air64-apple-macosx15.0.0"

define void @kernel() {
  ret void
}
;BROKEN define void @self() { %a = add i32 %a, 1 ret void }
