; Reductions, step vectors and interleaving compute what LLVM's own lowering
; computes: the module runs under lli before and after the pass. Floating-point
; results print exactly (%a), so the strict left-to-right order shows.
; RUN: %xelrt-plix-opt -host-target %s -o %t.before.ll
; RUN: %xelrt-plix-opt -passes='function(plix-instruction-rewrite)' -host-target %s -o %t.after.ll
; RUN: FileCheck %s --check-prefix=EXPANDED --input-file %t.after.ll
; RUN: lli %t.before.ll > %t.before.txt
; RUN: lli %t.after.ll > %t.after.txt
; RUN: FileCheck %s --input-file %t.before.txt
; RUN: diff %t.before.txt %t.after.txt

; EXPANDED-NOT: call {{.*}}@llvm.vector.reduce
; EXPANDED-NOT: call {{.*}}@llvm.stepvector
; EXPANDED-NOT: call {{.*}}@llvm.vector.{{(de)?}}interleave2

target triple = "air64-apple-macosx15.0.0"

@ints = constant [16 x i32] [i32 3, i32 -7, i32 12, i32 5, i32 -1, i32 9, i32 2, i32 -4, i32 8, i32 6, i32 -11, i32 1, i32 13, i32 -2, i32 4, i32 10]
@floats = constant [16 x float] [float 0x3FF3333340000000, float -2.5, float 0x4202A05F20000000, float 0x3E45798EC0000000, float 3.25, float 0xC202A05F20000000, float 7.0, float 0x3FB99999A0000000, float -0.5, float 123.0, float 0x4009249240000000, float 1.5, float -8.0, float 0.25, float 0x3F60624DE0000000, float 9.0]

@line.int = private constant [7 x i8] c"%s %d\0A\00"
@line.float = private constant [7 x i8] c"%s %a\0A\00"
@add = private constant [4 x i8] c"add\00"
@mul = private constant [4 x i8] c"mul\00"
@and = private constant [4 x i8] c"and\00"
@or = private constant [3 x i8] c"or\00"
@xor = private constant [4 x i8] c"xor\00"
@smax = private constant [5 x i8] c"smax\00"
@smin = private constant [5 x i8] c"smin\00"
@umax = private constant [5 x i8] c"umax\00"
@umin = private constant [5 x i8] c"umin\00"
@fadd = private constant [5 x i8] c"fadd\00"
@fmul = private constant [5 x i8] c"fmul\00"
@fmax = private constant [5 x i8] c"fmax\00"
@fmin = private constant [5 x i8] c"fmin\00"
@element = private constant [8 x i8] c"element\00"

; CHECK:      add 48
; CHECK-NEXT: mul 1723441152
; CHECK-NEXT: and 0
; CHECK-NEXT: or -1
; CHECK-NEXT: xor -4
; CHECK-NEXT: smax 13
; CHECK-NEXT: smin -11
; CHECK-NEXT: umax -1
; CHECK-NEXT: umin 1
define void @integer_reductions() {
  %v = load <16 x i32>, ptr @ints
  %add = call i32 @llvm.vector.reduce.add.v16i32(<16 x i32> %v)
  call void @print.int(ptr @add, i32 %add)
  %mul = call i32 @llvm.vector.reduce.mul.v16i32(<16 x i32> %v)
  call void @print.int(ptr @mul, i32 %mul)
  %and = call i32 @llvm.vector.reduce.and.v16i32(<16 x i32> %v)
  call void @print.int(ptr @and, i32 %and)
  %or = call i32 @llvm.vector.reduce.or.v16i32(<16 x i32> %v)
  call void @print.int(ptr @or, i32 %or)
  %xor = call i32 @llvm.vector.reduce.xor.v16i32(<16 x i32> %v)
  call void @print.int(ptr @xor, i32 %xor)
  %smax = call i32 @llvm.vector.reduce.smax.v16i32(<16 x i32> %v)
  call void @print.int(ptr @smax, i32 %smax)
  %smin = call i32 @llvm.vector.reduce.smin.v16i32(<16 x i32> %v)
  call void @print.int(ptr @smin, i32 %smin)
  %umax = call i32 @llvm.vector.reduce.umax.v16i32(<16 x i32> %v)
  call void @print.int(ptr @umax, i32 %umax)
  %umin = call i32 @llvm.vector.reduce.umin.v16i32(<16 x i32> %v)
  call void @print.int(ptr @umin, i32 %umin)
  ret void
}

; CHECK-NEXT: fadd 0x
; CHECK-NEXT: fmul 0x
; CHECK-NEXT: fmax 0x1.2a05f2p+33
; CHECK-NEXT: fmin -0x1.2a05f2p+33
define void @float_reductions() {
  %v = load <16 x float>, ptr @floats
  %fadd = call float @llvm.vector.reduce.fadd.v16f32(float 1.5, <16 x float> %v)
  call void @print.float(ptr @fadd, float %fadd)
  %fmul = call float @llvm.vector.reduce.fmul.v16f32(float 1.0, <16 x float> %v)
  call void @print.float(ptr @fmul, float %fmul)
  %fmax = call float @llvm.vector.reduce.fmax.v16f32(<16 x float> %v)
  call void @print.float(ptr @fmax, float %fmax)
  %fmin = call float @llvm.vector.reduce.fmin.v16f32(<16 x float> %v)
  call void @print.float(ptr @fmin, float %fmin)
  ret void
}

; Step vector 0..7 interleaved with the first eight integers, then split
; again: every element of both halves must come back (255).
; CHECK-NEXT: element 0
; CHECK-NEXT: element 3
; CHECK-NEXT: element 1
; CHECK-NEXT: element -7
; CHECK-NEXT: element 2
; CHECK-NEXT: element 12
; CHECK-NEXT: element 3
; CHECK-NEXT: element 5
; CHECK-NEXT: element 4
; CHECK-NEXT: element -1
; CHECK-NEXT: element 5
; CHECK-NEXT: element 9
; CHECK-NEXT: element 6
; CHECK-NEXT: element 2
; CHECK-NEXT: element 7
; CHECK-NEXT: element -4
; CHECK-NEXT: element 255
define void @shuffles() {
  %ints = load <8 x i32>, ptr @ints
  %steps16 = call <8 x i16> @llvm.stepvector.v8i16()
  %steps = zext <8 x i16> %steps16 to <8 x i32>
  %woven = call <16 x i32> @llvm.vector.interleave2.v16i32(<8 x i32> %steps, <8 x i32> %ints)
  call void @print.v16(<16 x i32> %woven)
  %split = call { <8 x i32>, <8 x i32> } @llvm.vector.deinterleave2.v16i32(<16 x i32> %woven)
  %even = extractvalue { <8 x i32>, <8 x i32> } %split, 0
  %odd = extractvalue { <8 x i32>, <8 x i32> } %split, 1
  %evenback = icmp eq <8 x i32> %even, %steps
  %oddback = icmp eq <8 x i32> %odd, %ints
  %both = and <8 x i1> %evenback, %oddback
  %mask = bitcast <8 x i1> %both to i8
  %ok = zext i8 %mask to i32
  call void @print.int(ptr @element, i32 %ok)
  ret void
}

define void @print.v16(<16 x i32> %v) {
entry:
  %slot = alloca <16 x i32>
  store <16 x i32> %v, ptr %slot
  br label %loop
loop:
  %i = phi i64 [ 0, %entry ], [ %next, %loop ]
  %at = getelementptr i32, ptr %slot, i64 %i
  %e = load i32, ptr %at
  call void @print.int(ptr @element, i32 %e)
  %next = add i64 %i, 1
  %more = icmp ult i64 %next, 16
  br i1 %more, label %loop, label %done
done:
  ret void
}

define void @print.int(ptr %name, i32 %value) {
  call i32 (ptr, ...) @printf(ptr @line.int, ptr %name, i32 %value)
  ret void
}

define void @print.float(ptr %name, float %value) {
  %wide = fpext float %value to double
  call i32 (ptr, ...) @printf(ptr @line.float, ptr %name, double %wide)
  ret void
}

define i32 @main() {
  call void @integer_reductions()
  call void @float_reductions()
  call void @shuffles()
  ret i32 0
}

declare i32 @printf(ptr, ...)
