; The class-test expansion agrees with LLVM's own lowering, and with the
; definition of each class, on every class of value and the boundaries
; between them, for each single class of either sign and a table of
; combined masks: the module runs under lli before and after the pass.
; RUN: %xelrt-plix-opt -host-target %s -o %t.before.ll
; RUN: %xelrt-plix-opt -passes='function(plix-instruction-rewrite)' -host-target %s -o %t.after.ll
; RUN: FileCheck %s --check-prefix=EXPANDED --input-file %t.after.ll
; RUN: lli %t.before.ll > %t.before.txt
; RUN: lli %t.after.ll > %t.after.txt
; RUN: FileCheck %s --input-file %t.before.txt
; RUN: FileCheck %s --input-file %t.after.txt

; EXPANDED-NOT: call i1 @llvm.is.fpclass

target triple = "air64-apple-macosx15.0.0"

; Values, by index: +0, -0, +inf, -inf, qnan, -qnan, snan, -snan, +1, -1,
; +min-subnormal, -min-subnormal, +max-subnormal, -max-subnormal, +min-normal,
; -min-normal, +max-finite, -max-finite.
; Masks, one result bit each from bit 0: 1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 0, 3, 96, 144, 264, 504, 516, 1023.
@format = private constant [12 x i8] c"%s %d %05x\0A\00"

@name.f16 = private constant [4 x i8] c"f16\00"
@values.f16 = constant [18 x i16] [i16 0, i16 -32768, i16 31744, i16 -1024, i16 32256, i16 -512, i16 32000, i16 -768, i16 15360, i16 -17408, i16 1, i16 -32767, i16 1023, i16 -31745, i16 1024, i16 -31744, i16 31743, i16 -1025]
@name.f32 = private constant [4 x i8] c"f32\00"
@values.f32 = constant [18 x i32] [i32 0, i32 -2147483648, i32 2139095040, i32 -8388608, i32 2143289344, i32 -4194304, i32 2141192192, i32 -6291456, i32 1065353216, i32 -1082130432, i32 1, i32 -2147483647, i32 8388607, i32 -2139095041, i32 8388608, i32 -2139095040, i32 2139095039, i32 -8388609]
@name.f64 = private constant [4 x i8] c"f64\00"
@values.f64 = constant [18 x i64] [i64 0, i64 -9223372036854775808, i64 9218868437227405312, i64 -4503599627370496, i64 9221120237041090560, i64 -2251799813685248, i64 9219994337134247936, i64 -3377699720527872, i64 4607182418800017408, i64 -4616189618054758400, i64 1, i64 -9223372036854775807, i64 4503599627370495, i64 -9218868437227405313, i64 4503599627370496, i64 -9218868437227405312, i64 9218868437227405311, i64 -4503599627370497]

define i32 @classify.f16(half %x) {
  %c0 = call i1 @llvm.is.fpclass.f16(half %x, i32 1)
  %z0 = zext i1 %c0 to i32
  %s0 = shl i32 %z0, 0
  %c1 = call i1 @llvm.is.fpclass.f16(half %x, i32 2)
  %z1 = zext i1 %c1 to i32
  %s1 = shl i32 %z1, 1
  %a1 = or i32 %s0, %s1
  %c2 = call i1 @llvm.is.fpclass.f16(half %x, i32 4)
  %z2 = zext i1 %c2 to i32
  %s2 = shl i32 %z2, 2
  %a2 = or i32 %a1, %s2
  %c3 = call i1 @llvm.is.fpclass.f16(half %x, i32 8)
  %z3 = zext i1 %c3 to i32
  %s3 = shl i32 %z3, 3
  %a3 = or i32 %a2, %s3
  %c4 = call i1 @llvm.is.fpclass.f16(half %x, i32 16)
  %z4 = zext i1 %c4 to i32
  %s4 = shl i32 %z4, 4
  %a4 = or i32 %a3, %s4
  %c5 = call i1 @llvm.is.fpclass.f16(half %x, i32 32)
  %z5 = zext i1 %c5 to i32
  %s5 = shl i32 %z5, 5
  %a5 = or i32 %a4, %s5
  %c6 = call i1 @llvm.is.fpclass.f16(half %x, i32 64)
  %z6 = zext i1 %c6 to i32
  %s6 = shl i32 %z6, 6
  %a6 = or i32 %a5, %s6
  %c7 = call i1 @llvm.is.fpclass.f16(half %x, i32 128)
  %z7 = zext i1 %c7 to i32
  %s7 = shl i32 %z7, 7
  %a7 = or i32 %a6, %s7
  %c8 = call i1 @llvm.is.fpclass.f16(half %x, i32 256)
  %z8 = zext i1 %c8 to i32
  %s8 = shl i32 %z8, 8
  %a8 = or i32 %a7, %s8
  %c9 = call i1 @llvm.is.fpclass.f16(half %x, i32 512)
  %z9 = zext i1 %c9 to i32
  %s9 = shl i32 %z9, 9
  %a9 = or i32 %a8, %s9
  %c10 = call i1 @llvm.is.fpclass.f16(half %x, i32 0)
  %z10 = zext i1 %c10 to i32
  %s10 = shl i32 %z10, 10
  %a10 = or i32 %a9, %s10
  %c11 = call i1 @llvm.is.fpclass.f16(half %x, i32 3)
  %z11 = zext i1 %c11 to i32
  %s11 = shl i32 %z11, 11
  %a11 = or i32 %a10, %s11
  %c12 = call i1 @llvm.is.fpclass.f16(half %x, i32 96)
  %z12 = zext i1 %c12 to i32
  %s12 = shl i32 %z12, 12
  %a12 = or i32 %a11, %s12
  %c13 = call i1 @llvm.is.fpclass.f16(half %x, i32 144)
  %z13 = zext i1 %c13 to i32
  %s13 = shl i32 %z13, 13
  %a13 = or i32 %a12, %s13
  %c14 = call i1 @llvm.is.fpclass.f16(half %x, i32 264)
  %z14 = zext i1 %c14 to i32
  %s14 = shl i32 %z14, 14
  %a14 = or i32 %a13, %s14
  %c15 = call i1 @llvm.is.fpclass.f16(half %x, i32 504)
  %z15 = zext i1 %c15 to i32
  %s15 = shl i32 %z15, 15
  %a15 = or i32 %a14, %s15
  %c16 = call i1 @llvm.is.fpclass.f16(half %x, i32 516)
  %z16 = zext i1 %c16 to i32
  %s16 = shl i32 %z16, 16
  %a16 = or i32 %a15, %s16
  %c17 = call i1 @llvm.is.fpclass.f16(half %x, i32 1023)
  %z17 = zext i1 %c17 to i32
  %s17 = shl i32 %z17, 17
  %a17 = or i32 %a16, %s17
  ret i32 %a17
}

define i32 @classify.f32(float %x) {
  %c0 = call i1 @llvm.is.fpclass.f32(float %x, i32 1)
  %z0 = zext i1 %c0 to i32
  %s0 = shl i32 %z0, 0
  %c1 = call i1 @llvm.is.fpclass.f32(float %x, i32 2)
  %z1 = zext i1 %c1 to i32
  %s1 = shl i32 %z1, 1
  %a1 = or i32 %s0, %s1
  %c2 = call i1 @llvm.is.fpclass.f32(float %x, i32 4)
  %z2 = zext i1 %c2 to i32
  %s2 = shl i32 %z2, 2
  %a2 = or i32 %a1, %s2
  %c3 = call i1 @llvm.is.fpclass.f32(float %x, i32 8)
  %z3 = zext i1 %c3 to i32
  %s3 = shl i32 %z3, 3
  %a3 = or i32 %a2, %s3
  %c4 = call i1 @llvm.is.fpclass.f32(float %x, i32 16)
  %z4 = zext i1 %c4 to i32
  %s4 = shl i32 %z4, 4
  %a4 = or i32 %a3, %s4
  %c5 = call i1 @llvm.is.fpclass.f32(float %x, i32 32)
  %z5 = zext i1 %c5 to i32
  %s5 = shl i32 %z5, 5
  %a5 = or i32 %a4, %s5
  %c6 = call i1 @llvm.is.fpclass.f32(float %x, i32 64)
  %z6 = zext i1 %c6 to i32
  %s6 = shl i32 %z6, 6
  %a6 = or i32 %a5, %s6
  %c7 = call i1 @llvm.is.fpclass.f32(float %x, i32 128)
  %z7 = zext i1 %c7 to i32
  %s7 = shl i32 %z7, 7
  %a7 = or i32 %a6, %s7
  %c8 = call i1 @llvm.is.fpclass.f32(float %x, i32 256)
  %z8 = zext i1 %c8 to i32
  %s8 = shl i32 %z8, 8
  %a8 = or i32 %a7, %s8
  %c9 = call i1 @llvm.is.fpclass.f32(float %x, i32 512)
  %z9 = zext i1 %c9 to i32
  %s9 = shl i32 %z9, 9
  %a9 = or i32 %a8, %s9
  %c10 = call i1 @llvm.is.fpclass.f32(float %x, i32 0)
  %z10 = zext i1 %c10 to i32
  %s10 = shl i32 %z10, 10
  %a10 = or i32 %a9, %s10
  %c11 = call i1 @llvm.is.fpclass.f32(float %x, i32 3)
  %z11 = zext i1 %c11 to i32
  %s11 = shl i32 %z11, 11
  %a11 = or i32 %a10, %s11
  %c12 = call i1 @llvm.is.fpclass.f32(float %x, i32 96)
  %z12 = zext i1 %c12 to i32
  %s12 = shl i32 %z12, 12
  %a12 = or i32 %a11, %s12
  %c13 = call i1 @llvm.is.fpclass.f32(float %x, i32 144)
  %z13 = zext i1 %c13 to i32
  %s13 = shl i32 %z13, 13
  %a13 = or i32 %a12, %s13
  %c14 = call i1 @llvm.is.fpclass.f32(float %x, i32 264)
  %z14 = zext i1 %c14 to i32
  %s14 = shl i32 %z14, 14
  %a14 = or i32 %a13, %s14
  %c15 = call i1 @llvm.is.fpclass.f32(float %x, i32 504)
  %z15 = zext i1 %c15 to i32
  %s15 = shl i32 %z15, 15
  %a15 = or i32 %a14, %s15
  %c16 = call i1 @llvm.is.fpclass.f32(float %x, i32 516)
  %z16 = zext i1 %c16 to i32
  %s16 = shl i32 %z16, 16
  %a16 = or i32 %a15, %s16
  %c17 = call i1 @llvm.is.fpclass.f32(float %x, i32 1023)
  %z17 = zext i1 %c17 to i32
  %s17 = shl i32 %z17, 17
  %a17 = or i32 %a16, %s17
  ret i32 %a17
}

define i32 @classify.f64(double %x) {
  %c0 = call i1 @llvm.is.fpclass.f64(double %x, i32 1)
  %z0 = zext i1 %c0 to i32
  %s0 = shl i32 %z0, 0
  %c1 = call i1 @llvm.is.fpclass.f64(double %x, i32 2)
  %z1 = zext i1 %c1 to i32
  %s1 = shl i32 %z1, 1
  %a1 = or i32 %s0, %s1
  %c2 = call i1 @llvm.is.fpclass.f64(double %x, i32 4)
  %z2 = zext i1 %c2 to i32
  %s2 = shl i32 %z2, 2
  %a2 = or i32 %a1, %s2
  %c3 = call i1 @llvm.is.fpclass.f64(double %x, i32 8)
  %z3 = zext i1 %c3 to i32
  %s3 = shl i32 %z3, 3
  %a3 = or i32 %a2, %s3
  %c4 = call i1 @llvm.is.fpclass.f64(double %x, i32 16)
  %z4 = zext i1 %c4 to i32
  %s4 = shl i32 %z4, 4
  %a4 = or i32 %a3, %s4
  %c5 = call i1 @llvm.is.fpclass.f64(double %x, i32 32)
  %z5 = zext i1 %c5 to i32
  %s5 = shl i32 %z5, 5
  %a5 = or i32 %a4, %s5
  %c6 = call i1 @llvm.is.fpclass.f64(double %x, i32 64)
  %z6 = zext i1 %c6 to i32
  %s6 = shl i32 %z6, 6
  %a6 = or i32 %a5, %s6
  %c7 = call i1 @llvm.is.fpclass.f64(double %x, i32 128)
  %z7 = zext i1 %c7 to i32
  %s7 = shl i32 %z7, 7
  %a7 = or i32 %a6, %s7
  %c8 = call i1 @llvm.is.fpclass.f64(double %x, i32 256)
  %z8 = zext i1 %c8 to i32
  %s8 = shl i32 %z8, 8
  %a8 = or i32 %a7, %s8
  %c9 = call i1 @llvm.is.fpclass.f64(double %x, i32 512)
  %z9 = zext i1 %c9 to i32
  %s9 = shl i32 %z9, 9
  %a9 = or i32 %a8, %s9
  %c10 = call i1 @llvm.is.fpclass.f64(double %x, i32 0)
  %z10 = zext i1 %c10 to i32
  %s10 = shl i32 %z10, 10
  %a10 = or i32 %a9, %s10
  %c11 = call i1 @llvm.is.fpclass.f64(double %x, i32 3)
  %z11 = zext i1 %c11 to i32
  %s11 = shl i32 %z11, 11
  %a11 = or i32 %a10, %s11
  %c12 = call i1 @llvm.is.fpclass.f64(double %x, i32 96)
  %z12 = zext i1 %c12 to i32
  %s12 = shl i32 %z12, 12
  %a12 = or i32 %a11, %s12
  %c13 = call i1 @llvm.is.fpclass.f64(double %x, i32 144)
  %z13 = zext i1 %c13 to i32
  %s13 = shl i32 %z13, 13
  %a13 = or i32 %a12, %s13
  %c14 = call i1 @llvm.is.fpclass.f64(double %x, i32 264)
  %z14 = zext i1 %c14 to i32
  %s14 = shl i32 %z14, 14
  %a14 = or i32 %a13, %s14
  %c15 = call i1 @llvm.is.fpclass.f64(double %x, i32 504)
  %z15 = zext i1 %c15 to i32
  %s15 = shl i32 %z15, 15
  %a15 = or i32 %a14, %s15
  %c16 = call i1 @llvm.is.fpclass.f64(double %x, i32 516)
  %z16 = zext i1 %c16 to i32
  %s16 = shl i32 %z16, 16
  %a16 = or i32 %a15, %s16
  %c17 = call i1 @llvm.is.fpclass.f64(double %x, i32 1023)
  %z17 = zext i1 %c17 to i32
  %s17 = shl i32 %z17, 17
  %a17 = or i32 %a16, %s17
  ret i32 %a17
}

declare i1 @llvm.is.fpclass.f16(half, i32)
declare i1 @llvm.is.fpclass.f32(float, i32)
declare i1 @llvm.is.fpclass.f64(double, i32)

define void @print.all() {
entry:
  br label %f16

f16:
  %i.f16 = phi i32 [ 0, %entry ], [ %next.f16, %f16 ]
  %index.f16 = zext i32 %i.f16 to i64
  %at.f16 = getelementptr [18 x i16], ptr @values.f16, i64 0, i64 %index.f16
  %bits.f16 = load i16, ptr %at.f16
  %x.f16 = bitcast i16 %bits.f16 to half
  %r.f16 = call i32 @classify.f16(half %x.f16)
  call i32 (ptr, ...) @printf(ptr @format, ptr @name.f16, i32 %i.f16, i32 %r.f16)
  %next.f16 = add i32 %i.f16, 1
  %more.f16 = icmp ult i32 %next.f16, 18
  br i1 %more.f16, label %f16, label %f32

f32:
  %i.f32 = phi i32 [ 0, %f16 ], [ %next.f32, %f32 ]
  %index.f32 = zext i32 %i.f32 to i64
  %at.f32 = getelementptr [18 x i32], ptr @values.f32, i64 0, i64 %index.f32
  %bits.f32 = load i32, ptr %at.f32
  %x.f32 = bitcast i32 %bits.f32 to float
  %r.f32 = call i32 @classify.f32(float %x.f32)
  call i32 (ptr, ...) @printf(ptr @format, ptr @name.f32, i32 %i.f32, i32 %r.f32)
  %next.f32 = add i32 %i.f32, 1
  %more.f32 = icmp ult i32 %next.f32, 18
  br i1 %more.f32, label %f32, label %f64

f64:
  %i.f64 = phi i32 [ 0, %f32 ], [ %next.f64, %f64 ]
  %index.f64 = zext i32 %i.f64 to i64
  %at.f64 = getelementptr [18 x i64], ptr @values.f64, i64 0, i64 %index.f64
  %bits.f64 = load i64, ptr %at.f64
  %x.f64 = bitcast i64 %bits.f64 to double
  %r.f64 = call i32 @classify.f64(double %x.f64)
  call i32 (ptr, ...) @printf(ptr @format, ptr @name.f64, i32 %i.f64, i32 %r.f64)
  %next.f64 = add i32 %i.f64, 1
  %more.f64 = icmp ult i32 %next.f64, 18
  br i1 %more.f64, label %f64, label %done

done:
  ret void
}

define i32 @main() {
  call void @print.all()
  ret i32 0
}

declare i32 @printf(ptr, ...)

; Each line by the definition of the classes.
; CHECK: f16 0 29040
; CHECK-NEXT: f16 1 29020
; CHECK-NEXT: f16 2 30200
; CHECK-NEXT: f16 3 30004
; CHECK-NEXT: f16 4 20802
; CHECK-NEXT: f16 5 20802
; CHECK-NEXT: f16 6 20801
; CHECK-NEXT: f16 7 20801
; CHECK-NEXT: f16 8 2c100
; CHECK-NEXT: f16 9 2c008
; CHECK-NEXT: f16 10 2a080
; CHECK-NEXT: f16 11 2a010
; CHECK-NEXT: f16 12 2a080
; CHECK-NEXT: f16 13 2a010
; CHECK-NEXT: f16 14 2c100
; CHECK-NEXT: f16 15 2c008
; CHECK-NEXT: f16 16 2c100
; CHECK-NEXT: f16 17 2c008
; CHECK-NEXT: f32 0 29040
; CHECK-NEXT: f32 1 29020
; CHECK-NEXT: f32 2 30200
; CHECK-NEXT: f32 3 30004
; CHECK-NEXT: f32 4 20802
; CHECK-NEXT: f32 5 20802
; CHECK-NEXT: f32 6 20801
; CHECK-NEXT: f32 7 20801
; CHECK-NEXT: f32 8 2c100
; CHECK-NEXT: f32 9 2c008
; CHECK-NEXT: f32 10 2a080
; CHECK-NEXT: f32 11 2a010
; CHECK-NEXT: f32 12 2a080
; CHECK-NEXT: f32 13 2a010
; CHECK-NEXT: f32 14 2c100
; CHECK-NEXT: f32 15 2c008
; CHECK-NEXT: f32 16 2c100
; CHECK-NEXT: f32 17 2c008
; CHECK-NEXT: f64 0 29040
; CHECK-NEXT: f64 1 29020
; CHECK-NEXT: f64 2 30200
; CHECK-NEXT: f64 3 30004
; CHECK-NEXT: f64 4 20802
; CHECK-NEXT: f64 5 20802
; CHECK-NEXT: f64 6 20801
; CHECK-NEXT: f64 7 20801
; CHECK-NEXT: f64 8 2c100
; CHECK-NEXT: f64 9 2c008
; CHECK-NEXT: f64 10 2a080
; CHECK-NEXT: f64 11 2a010
; CHECK-NEXT: f64 12 2a080
; CHECK-NEXT: f64 13 2a010
; CHECK-NEXT: f64 14 2c100
; CHECK-NEXT: f64 15 2c008
; CHECK-NEXT: f64 16 2c100
; CHECK-NEXT: f64 17 2c008
