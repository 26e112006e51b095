; air-write by hand: the same bytes from two processes, a refusal leaves no
; file, and a full device is an error, not a crash.
; RUN: %air-write %s -o %t.first
; RUN: %air-write %s -o %t.second
; RUN: cmp %t.first %t.second
; RUN: sed 's/air64-apple-macosx15.0.0/x86_64-unknown-linux-gnu/' %s > %t.linux.ll
; RUN: rm -f %t.refused
; RUN: not %air-write %t.linux.ll -o %t.refused 2>&1 | FileCheck %s --check-prefix=TRIPLE
; RUN: not test -e %t.refused
; RUN: not %air-write %s -o /dev/full 2>&1 | FileCheck %s --check-prefix=FULL

; TRIPLE: error: AIR bitcode needs a Darwin or Mach-O target triple, not "x86_64-unknown-linux-gnu"
; FULL: error: cannot write AIR bitcode: No space left on device

target triple = "air64-apple-macosx15.0.0"
%a = type { i8 }
%b = type { i16, %a }
%c = type { %b, ptr }
@x = global %c zeroinitializer
@y = global [3 x %b] [%b { i16 1, %a { i8 2 } }, %b zeroinitializer, %b { i16 -1, %a { i8 0 } }]
declare void @f(ptr, ptr addrspace(1), ptr addrspace(3))
