; The class-test expansion agrees with LLVM's own lowering, and with the
; definition of each class, on every class of value and a table of masks:
; the module runs under lli before and after the pass.
; RUN: %xelrt-plix-opt -host-target %s -o %t.before.ll
; RUN: %xelrt-plix-opt -passes='function(plix-instruction-rewrite)' -host-target %s -o %t.after.ll
; RUN: FileCheck %s --check-prefix=EXPANDED --input-file %t.after.ll
; RUN: lli %t.before.ll > %t.before.txt
; RUN: lli %t.after.ll > %t.after.txt
; RUN: FileCheck %s --input-file %t.before.txt
; RUN: diff %t.before.txt %t.after.txt

; EXPANDED-NOT: call i1 @llvm.is.fpclass

target triple = "air64-apple-macosx15.0.0"

; Values: +0, -0, +inf, -inf, quiet NaN, signalling NaN, +1, -1 and the
; smallest subnormals of either sign. Masks, one result bit each from bit 0:
; 0, 1, 2, 3, 4, 96, 144, 264, 504, 512, 516, 1023.
@format = private constant [12 x i8] c"%s %d %03x\0A\00"

@name.f16 = private constant [4 x i8] c"f16\00"
@values.f16 = constant [10 x i16] [i16 0, i16 -32768, i16 31744, i16 -1024, i16 32256, i16 32000, i16 15360, i16 -17408, i16 1, i16 -32767]
@name.f32 = private constant [4 x i8] c"f32\00"
@values.f32 = constant [10 x i32] [i32 0, i32 -2147483648, i32 2139095040, i32 -8388608, i32 2143289344, i32 2141192192, i32 1065353216, i32 -1082130432, i32 1, i32 -2147483647]
@name.f64 = private constant [4 x i8] c"f64\00"
@values.f64 = constant [10 x i64] [i64 0, i64 -9223372036854775808, i64 9218868437227405312, i64 -4503599627370496, i64 9221120237041090560, i64 9219994337134247936, i64 4607182418800017408, i64 -4616189618054758400, i64 1, i64 -9223372036854775807]

define i32 @classify.f16(half %x) {
  %c0 = call i1 @llvm.is.fpclass.f16(half %x, i32 0)
  %z0 = zext i1 %c0 to i32
  %s0 = shl i32 %z0, 0
  %c1 = call i1 @llvm.is.fpclass.f16(half %x, i32 1)
  %z1 = zext i1 %c1 to i32
  %s1 = shl i32 %z1, 1
  %a1 = or i32 %s0, %s1
  %c2 = call i1 @llvm.is.fpclass.f16(half %x, i32 2)
  %z2 = zext i1 %c2 to i32
  %s2 = shl i32 %z2, 2
  %a2 = or i32 %a1, %s2
  %c3 = call i1 @llvm.is.fpclass.f16(half %x, i32 3)
  %z3 = zext i1 %c3 to i32
  %s3 = shl i32 %z3, 3
  %a3 = or i32 %a2, %s3
  %c4 = call i1 @llvm.is.fpclass.f16(half %x, i32 4)
  %z4 = zext i1 %c4 to i32
  %s4 = shl i32 %z4, 4
  %a4 = or i32 %a3, %s4
  %c5 = call i1 @llvm.is.fpclass.f16(half %x, i32 96)
  %z5 = zext i1 %c5 to i32
  %s5 = shl i32 %z5, 5
  %a5 = or i32 %a4, %s5
  %c6 = call i1 @llvm.is.fpclass.f16(half %x, i32 144)
  %z6 = zext i1 %c6 to i32
  %s6 = shl i32 %z6, 6
  %a6 = or i32 %a5, %s6
  %c7 = call i1 @llvm.is.fpclass.f16(half %x, i32 264)
  %z7 = zext i1 %c7 to i32
  %s7 = shl i32 %z7, 7
  %a7 = or i32 %a6, %s7
  %c8 = call i1 @llvm.is.fpclass.f16(half %x, i32 504)
  %z8 = zext i1 %c8 to i32
  %s8 = shl i32 %z8, 8
  %a8 = or i32 %a7, %s8
  %c9 = call i1 @llvm.is.fpclass.f16(half %x, i32 512)
  %z9 = zext i1 %c9 to i32
  %s9 = shl i32 %z9, 9
  %a9 = or i32 %a8, %s9
  %c10 = call i1 @llvm.is.fpclass.f16(half %x, i32 516)
  %z10 = zext i1 %c10 to i32
  %s10 = shl i32 %z10, 10
  %a10 = or i32 %a9, %s10
  %c11 = call i1 @llvm.is.fpclass.f16(half %x, i32 1023)
  %z11 = zext i1 %c11 to i32
  %s11 = shl i32 %z11, 11
  %a11 = or i32 %a10, %s11
  ret i32 %a11
}

define i32 @classify.f32(float %x) {
  %c0 = call i1 @llvm.is.fpclass.f32(float %x, i32 0)
  %z0 = zext i1 %c0 to i32
  %s0 = shl i32 %z0, 0
  %c1 = call i1 @llvm.is.fpclass.f32(float %x, i32 1)
  %z1 = zext i1 %c1 to i32
  %s1 = shl i32 %z1, 1
  %a1 = or i32 %s0, %s1
  %c2 = call i1 @llvm.is.fpclass.f32(float %x, i32 2)
  %z2 = zext i1 %c2 to i32
  %s2 = shl i32 %z2, 2
  %a2 = or i32 %a1, %s2
  %c3 = call i1 @llvm.is.fpclass.f32(float %x, i32 3)
  %z3 = zext i1 %c3 to i32
  %s3 = shl i32 %z3, 3
  %a3 = or i32 %a2, %s3
  %c4 = call i1 @llvm.is.fpclass.f32(float %x, i32 4)
  %z4 = zext i1 %c4 to i32
  %s4 = shl i32 %z4, 4
  %a4 = or i32 %a3, %s4
  %c5 = call i1 @llvm.is.fpclass.f32(float %x, i32 96)
  %z5 = zext i1 %c5 to i32
  %s5 = shl i32 %z5, 5
  %a5 = or i32 %a4, %s5
  %c6 = call i1 @llvm.is.fpclass.f32(float %x, i32 144)
  %z6 = zext i1 %c6 to i32
  %s6 = shl i32 %z6, 6
  %a6 = or i32 %a5, %s6
  %c7 = call i1 @llvm.is.fpclass.f32(float %x, i32 264)
  %z7 = zext i1 %c7 to i32
  %s7 = shl i32 %z7, 7
  %a7 = or i32 %a6, %s7
  %c8 = call i1 @llvm.is.fpclass.f32(float %x, i32 504)
  %z8 = zext i1 %c8 to i32
  %s8 = shl i32 %z8, 8
  %a8 = or i32 %a7, %s8
  %c9 = call i1 @llvm.is.fpclass.f32(float %x, i32 512)
  %z9 = zext i1 %c9 to i32
  %s9 = shl i32 %z9, 9
  %a9 = or i32 %a8, %s9
  %c10 = call i1 @llvm.is.fpclass.f32(float %x, i32 516)
  %z10 = zext i1 %c10 to i32
  %s10 = shl i32 %z10, 10
  %a10 = or i32 %a9, %s10
  %c11 = call i1 @llvm.is.fpclass.f32(float %x, i32 1023)
  %z11 = zext i1 %c11 to i32
  %s11 = shl i32 %z11, 11
  %a11 = or i32 %a10, %s11
  ret i32 %a11
}

define i32 @classify.f64(double %x) {
  %c0 = call i1 @llvm.is.fpclass.f64(double %x, i32 0)
  %z0 = zext i1 %c0 to i32
  %s0 = shl i32 %z0, 0
  %c1 = call i1 @llvm.is.fpclass.f64(double %x, i32 1)
  %z1 = zext i1 %c1 to i32
  %s1 = shl i32 %z1, 1
  %a1 = or i32 %s0, %s1
  %c2 = call i1 @llvm.is.fpclass.f64(double %x, i32 2)
  %z2 = zext i1 %c2 to i32
  %s2 = shl i32 %z2, 2
  %a2 = or i32 %a1, %s2
  %c3 = call i1 @llvm.is.fpclass.f64(double %x, i32 3)
  %z3 = zext i1 %c3 to i32
  %s3 = shl i32 %z3, 3
  %a3 = or i32 %a2, %s3
  %c4 = call i1 @llvm.is.fpclass.f64(double %x, i32 4)
  %z4 = zext i1 %c4 to i32
  %s4 = shl i32 %z4, 4
  %a4 = or i32 %a3, %s4
  %c5 = call i1 @llvm.is.fpclass.f64(double %x, i32 96)
  %z5 = zext i1 %c5 to i32
  %s5 = shl i32 %z5, 5
  %a5 = or i32 %a4, %s5
  %c6 = call i1 @llvm.is.fpclass.f64(double %x, i32 144)
  %z6 = zext i1 %c6 to i32
  %s6 = shl i32 %z6, 6
  %a6 = or i32 %a5, %s6
  %c7 = call i1 @llvm.is.fpclass.f64(double %x, i32 264)
  %z7 = zext i1 %c7 to i32
  %s7 = shl i32 %z7, 7
  %a7 = or i32 %a6, %s7
  %c8 = call i1 @llvm.is.fpclass.f64(double %x, i32 504)
  %z8 = zext i1 %c8 to i32
  %s8 = shl i32 %z8, 8
  %a8 = or i32 %a7, %s8
  %c9 = call i1 @llvm.is.fpclass.f64(double %x, i32 512)
  %z9 = zext i1 %c9 to i32
  %s9 = shl i32 %z9, 9
  %a9 = or i32 %a8, %s9
  %c10 = call i1 @llvm.is.fpclass.f64(double %x, i32 516)
  %z10 = zext i1 %c10 to i32
  %s10 = shl i32 %z10, 10
  %a10 = or i32 %a9, %s10
  %c11 = call i1 @llvm.is.fpclass.f64(double %x, i32 1023)
  %z11 = zext i1 %c11 to i32
  %s11 = shl i32 %z11, 11
  %a11 = or i32 %a10, %s11
  ret i32 %a11
}

define void @print.all() {
entry:
  br label %f16
f16:
  %i.f16 = phi i32 [ 0, %entry ], [ %next.f16, %f16 ]
  %index.f16 = zext i32 %i.f16 to i64
  %at.f16 = getelementptr [10 x i16], ptr @values.f16, i64 0, i64 %index.f16
  %bits.f16 = load i16, ptr %at.f16
  %x.f16 = bitcast i16 %bits.f16 to half
  %r.f16 = call i32 @classify.f16(half %x.f16)
  call i32 (ptr, ...) @printf(ptr @format, ptr @name.f16, i32 %i.f16, i32 %r.f16)
  %next.f16 = add i32 %i.f16, 1
  %more.f16 = icmp ult i32 %next.f16, 10
  br i1 %more.f16, label %f16, label %f32

f32:
  %i.f32 = phi i32 [ 0, %f16 ], [ %next.f32, %f32 ]
  %index.f32 = zext i32 %i.f32 to i64
  %at.f32 = getelementptr [10 x i32], ptr @values.f32, i64 0, i64 %index.f32
  %bits.f32 = load i32, ptr %at.f32
  %x.f32 = bitcast i32 %bits.f32 to float
  %r.f32 = call i32 @classify.f32(float %x.f32)
  call i32 (ptr, ...) @printf(ptr @format, ptr @name.f32, i32 %i.f32, i32 %r.f32)
  %next.f32 = add i32 %i.f32, 1
  %more.f32 = icmp ult i32 %next.f32, 10
  br i1 %more.f32, label %f32, label %f64

f64:
  %i.f64 = phi i32 [ 0, %f32 ], [ %next.f64, %f64 ]
  %index.f64 = zext i32 %i.f64 to i64
  %at.f64 = getelementptr [10 x i64], ptr @values.f64, i64 0, i64 %index.f64
  %bits.f64 = load i64, ptr %at.f64
  %x.f64 = bitcast i64 %bits.f64 to double
  %r.f64 = call i32 @classify.f64(double %x.f64)
  call i32 (ptr, ...) @printf(ptr @format, ptr @name.f64, i32 %i.f64, i32 %r.f64)
  %next.f64 = add i32 %i.f64, 1
  %more.f64 = icmp ult i32 %next.f64, 10
  br i1 %more.f64, label %f64, label %done

done:
  ret void
}

define i32 @main() {
  call void @print.all()
  ret i32 0
}

declare i32 @printf(ptr, ...)

; CHECK: f16 0 920
; CHECK-NEXT: f16 1 920
; CHECK-NEXT: f16 2 e00
; CHECK-NEXT: f16 3 c10
; CHECK-NEXT: f16 4 80c
; CHECK-NEXT: f16 5 80a
; CHECK-NEXT: f16 6 980
; CHECK-NEXT: f16 7 980
; CHECK-NEXT: f16 8 940
; CHECK-NEXT: f16 9 940
; CHECK-NEXT: f32 0 920
; CHECK-NEXT: f32 1 920
; CHECK-NEXT: f32 2 e00
; CHECK-NEXT: f32 3 c10
; CHECK-NEXT: f32 4 80c
; CHECK-NEXT: f32 5 80a
; CHECK-NEXT: f32 6 980
; CHECK-NEXT: f32 7 980
; CHECK-NEXT: f32 8 940
; CHECK-NEXT: f32 9 940
; CHECK-NEXT: f64 0 920
; CHECK-NEXT: f64 1 920
; CHECK-NEXT: f64 2 e00
; CHECK-NEXT: f64 3 c10
; CHECK-NEXT: f64 4 80c
; CHECK-NEXT: f64 5 80a
; CHECK-NEXT: f64 6 980
; CHECK-NEXT: f64 7 980
; CHECK-NEXT: f64 8 940
; CHECK-NEXT: f64 9 940
