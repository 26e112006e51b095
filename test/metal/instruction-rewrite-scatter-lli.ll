; A masked scatter inside a loop block, whose own PHI node names the block
; that the expansion splits: the stores and the loop agree with LLVM's own
; lowering under lli before and after the pass.
; RUN: %xelrt-plix-opt -host-target %s -o %t.before.ll
; RUN: %xelrt-plix-opt -passes='function(plix-instruction-rewrite)' -host-target %s -o %t.after.ll
; RUN: FileCheck %s --check-prefix=EXPANDED --input-file %t.after.ll
; RUN: lli %t.before.ll > %t.before.txt
; RUN: lli %t.after.ll > %t.after.txt
; RUN: FileCheck %s --input-file %t.before.txt
; RUN: diff %t.before.txt %t.after.txt

; EXPANDED-NOT: call void @llvm.masked.scatter
; EXPANDED:     %round = phi i64 [ 0, %entry ], [ %next, %cont.3 ]

target triple = "air64-apple-macosx15.0.0"

@array = global [8 x i64] zeroinitializer
; Round r stores lanes r*100+k to elements r+k, for the lanes of its mask.
@masks = constant [4 x i8] [i8 5, i8 15, i8 0, i8 10]
@line = private constant [9 x i8] c"%d %lld\0A\00"

; CHECK:      0 0
; CHECK-NEXT: 1 100
; CHECK-NEXT: 2 101
; CHECK-NEXT: 3 102
; CHECK-NEXT: 4 301
; CHECK-NEXT: 5 0
; CHECK-NEXT: 6 303
; CHECK-NEXT: 7 0
define i32 @main() {
entry:
  br label %loop
loop:
  %round = phi i64 [ 0, %entry ], [ %next, %loop ]
  %mask.at = getelementptr [4 x i8], ptr @masks, i64 0, i64 %round
  %mask.byte = load i8, ptr %mask.at
  %mask.bits = trunc i8 %mask.byte to i4
  %mask = bitcast i4 %mask.bits to <4 x i1>
  %base = insertelement <4 x i64> poison, i64 %round, i64 0
  %bases = shufflevector <4 x i64> %base, <4 x i64> poison, <4 x i32> zeroinitializer
  %offsets = add <4 x i64> %bases, <i64 0, i64 1, i64 2, i64 3>
  %pointers = getelementptr i64, ptr @array, <4 x i64> %offsets
  %scaled = mul <4 x i64> %bases, <i64 100, i64 100, i64 100, i64 100>
  %values = add <4 x i64> %scaled, <i64 0, i64 1, i64 2, i64 3>
  call void @llvm.masked.scatter.v4i64.v4p0(<4 x i64> %values, <4 x ptr> align 8 %pointers, <4 x i1> %mask)
  %next = add i64 %round, 1
  %more = icmp ult i64 %next, 4
  br i1 %more, label %loop, label %print
print:
  %i = phi i64 [ 0, %loop ], [ %i.next, %print ]
  %at = getelementptr [8 x i64], ptr @array, i64 0, i64 %i
  %value = load i64, ptr %at
  call i32 (ptr, ...) @printf(ptr @line, i64 %i, i64 %value)
  %i.next = add i64 %i, 1
  %again = icmp ult i64 %i.next, 8
  br i1 %again, label %print, label %done
done:
  ret i32 0
}

declare i32 @printf(ptr, ...)
