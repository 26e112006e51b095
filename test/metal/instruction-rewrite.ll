; Heap calls and the expanded intrinsics of the instruction rewrite.
; RUN: %xelrt-plix-opt -passes='function(plix-instruction-rewrite)' %s | FileCheck %s
; RUN: sed -e 's/air64-apple/arm64-apple/' %s | %xelrt-plix-opt -passes='function(plix-instruction-rewrite)' | FileCheck %s --check-prefix=HOST

target triple = "air64-apple-macosx15.0.0"

; CHECK-LABEL: define void @heap()
; CHECK-NEXT:    store i32 1, ptr null
; CHECK-NEXT:    ret void
; HOST-LABEL:  define void @heap()
; HOST-NEXT:     %p = call ptr @malloc(i64 4)
; HOST:          call void @free(ptr %p)
define void @heap() {
  %p = call ptr @malloc(i64 4)
  store i32 1, ptr %p
  call void @free(ptr %p)
  ret void
}

; A call through a pointer stays.
; CHECK-LABEL: define ptr @indirect(ptr %f)
; CHECK-NEXT:    %p = call ptr %f(i64 4)
define ptr @indirect(ptr %f) {
  %p = call ptr %f(i64 4)
  ret ptr %p
}

; CHECK-LABEL: define i32 @reduce_constant()
; CHECK-NEXT:    ret i32 10
define i32 @reduce_constant() {
  %r = call i32 @llvm.vector.reduce.add.v4i32(<4 x i32> <i32 1, i32 2, i32 3, i32 4>)
  ret i32 %r
}

; CHECK-LABEL: define i32 @reduce_add(<4 x i32> %v)
; CHECK-NEXT:    [[E0:%.*]] = extractelement <4 x i32> %v, i64 0
; CHECK-NEXT:    [[E1:%.*]] = extractelement <4 x i32> %v, i64 1
; CHECK-NEXT:    [[A1:%.*]] = add i32 [[E0]], [[E1]]
; CHECK-NEXT:    [[E2:%.*]] = extractelement <4 x i32> %v, i64 2
; CHECK-NEXT:    [[A2:%.*]] = add i32 [[A1]], [[E2]]
; CHECK-NEXT:    [[E3:%.*]] = extractelement <4 x i32> %v, i64 3
; CHECK-NEXT:    %r = add i32 [[A2]], [[E3]]
; CHECK-NEXT:    ret i32 %r
; HOST:          call i32 @llvm.vector.reduce.add.v4i32
define i32 @reduce_add(<4 x i32> %v) {
  %r = call i32 @llvm.vector.reduce.add.v4i32(<4 x i32> %v)
  ret i32 %r
}

; The start value comes first, without fast-math flags.
; CHECK-LABEL: define float @reduce_fadd(<2 x float> %v)
; CHECK-NEXT:    [[F0:%.*]] = extractelement <2 x float> %v, i64 0
; CHECK-NEXT:    [[S0:%.*]] = fadd float 1.000000e+00, [[F0]]
; CHECK-NEXT:    [[F1:%.*]] = extractelement <2 x float> %v, i64 1
; CHECK-NEXT:    %r = fadd float [[S0]], [[F1]]
define float @reduce_fadd(<2 x float> %v) {
  %r = call float @llvm.vector.reduce.fadd.v2f32(float 1.0, <2 x float> %v)
  ret float %r
}

; CHECK-LABEL: define i8 @reduce_umax(<2 x i8> %v)
; CHECK:         %r = call i8 @llvm.umax.i8(
; CHECK-LABEL: define float @reduce_fmin(<2 x float> %v)
; CHECK:         %r = call float @llvm.minnum.f32(
define i8 @reduce_umax(<2 x i8> %v) {
  %r = call i8 @llvm.vector.reduce.umax.v2i8(<2 x i8> %v)
  ret i8 %r
}
define float @reduce_fmin(<2 x float> %v) {
  %r = call float @llvm.vector.reduce.fmin.v2f32(<2 x float> %v)
  ret float %r
}

; One function, one operation over two element types, and a second
; operation over the first type: each combination calls its own overload.
; CHECK-LABEL: define i32 @reduce_umax_two_widths(<2 x i8> %a, <2 x i32> %b)
; CHECK:         call i8 @llvm.umax.i8(
; CHECK:         call i32 @llvm.umax.i32(
; CHECK:         call i8 @llvm.umin.i8(
define i32 @reduce_umax_two_widths(<2 x i8> %a, <2 x i32> %b) {
  %narrow = call i8 @llvm.vector.reduce.umax.v2i8(<2 x i8> %a)
  %wide = call i32 @llvm.vector.reduce.umax.v2i32(<2 x i32> %b)
  %least = call i8 @llvm.vector.reduce.umin.v2i8(<2 x i8> %a)
  %x = zext i8 %narrow to i32
  %y = zext i8 %least to i32
  %s = add i32 %x, %wide
  %t = add i32 %s, %y
  ret i32 %t
}

; Not in the table: stays.
; CHECK-LABEL: define float @reduce_fmaximum(<2 x float> %v)
; CHECK-NEXT:    %r = call float @llvm.vector.reduce.fmaximum.v2f32(<2 x float> %v)
define float @reduce_fmaximum(<2 x float> %v) {
  %r = call float @llvm.vector.reduce.fmaximum.v2f32(<2 x float> %v)
  ret float %r
}

; CHECK-LABEL: define <4 x i16> @step()
; CHECK-NEXT:    ret <4 x i16> <i16 0, i16 1, i16 2, i16 3>
define <4 x i16> @step() {
  %s = call <4 x i16> @llvm.stepvector.v4i16()
  ret <4 x i16> %s
}

; An unused result: the call stays.
; CHECK-LABEL: define void @unused(<4 x i32> %v)
; CHECK-NEXT:    call i32 @llvm.vector.reduce.add.v4i32(<4 x i32> %v)
define void @unused(<4 x i32> %v) {
  %r = call i32 @llvm.vector.reduce.add.v4i32(<4 x i32> %v)
  ret void
}

; Class tests: a constant mask picks the test.
; CHECK-LABEL: define <6 x i1> @classes(float %x)
; CHECK-NEXT:    [[NAN:%.*]] = fcmp uno float %x, %x
; CHECK-NEXT:    [[NEGINF:%.*]] = fcmp oeq float %x, 0xFFF0000000000000
; CHECK-NEXT:    [[ABS:%.*]] = call float @llvm.fabs.f32(float %x)
; CHECK-NEXT:    [[INF:%.*]] = fcmp oeq float [[ABS]], 0x7FF0000000000000
; CHECK-NEXT:    [[ZERO:%.*]] = fcmp oeq float %x, 0.000000e+00
; CHECK-NEXT:    [[ORD:%.*]] = fcmp ord float %x, %x
; CHECK-NEXT:    [[ABS2:%.*]] = call float @llvm.fabs.f32(float %x)
; CHECK-NEXT:    [[NOTINF:%.*]] = fcmp one float [[ABS2]], 0x7FF0000000000000
; CHECK-NEXT:    [[FINITE:%.*]] = and i1 [[ORD]], [[NOTINF]]
; CHECK-NOT:     llvm.is.fpclass
define <6 x i1> @classes(float %x) {
  %nan = call i1 @llvm.is.fpclass.f32(float %x, i32 3)
  %neginf = call i1 @llvm.is.fpclass.f32(float %x, i32 4)
  %inf = call i1 @llvm.is.fpclass.f32(float %x, i32 516)
  %zero = call i1 @llvm.is.fpclass.f32(float %x, i32 96)
  %finite = call i1 @llvm.is.fpclass.f32(float %x, i32 504)
  %all = call i1 @llvm.is.fpclass.f32(float %x, i32 1023)
  %r0 = insertelement <6 x i1> poison, i1 %nan, i32 0
  %r1 = insertelement <6 x i1> %r0, i1 %neginf, i32 1
  %r2 = insertelement <6 x i1> %r1, i1 %inf, i32 2
  %r3 = insertelement <6 x i1> %r2, i1 %zero, i32 3
  %r4 = insertelement <6 x i1> %r3, i1 %finite, i32 4
  %r5 = insertelement <6 x i1> %r4, i1 %all, i32 5
  ret <6 x i1> %r5
}

; CHECK-LABEL: define <4 x i32> @interleave(<2 x i32> %a, <2 x i32> %b)
; CHECK-NEXT:    [[A0:%.*]] = extractelement <2 x i32> %a, i64 0
; CHECK-NEXT:    [[B0:%.*]] = extractelement <2 x i32> %b, i64 0
; CHECK-NEXT:    [[I0:%.*]] = insertelement <4 x i32> poison, i32 [[A0]], i64 0
; CHECK-NEXT:    [[I1:%.*]] = insertelement <4 x i32> [[I0]], i32 [[B0]], i64 1
; CHECK-NEXT:    [[A1:%.*]] = extractelement <2 x i32> %a, i64 1
; CHECK-NEXT:    [[B1:%.*]] = extractelement <2 x i32> %b, i64 1
; CHECK-NEXT:    [[I2:%.*]] = insertelement <4 x i32> [[I1]], i32 [[A1]], i64 2
; CHECK-NEXT:    %v = insertelement <4 x i32> [[I2]], i32 [[B1]], i64 3
define <4 x i32> @interleave(<2 x i32> %a, <2 x i32> %b) {
  %v = call <4 x i32> @llvm.vector.interleave2.v4i32(<2 x i32> %a, <2 x i32> %b)
  ret <4 x i32> %v
}

; CHECK-LABEL: define { <2 x i32>, <2 x i32> } @deinterleave(<4 x i32> %v)
; CHECK:         [[EVEN:%.*]] = insertvalue { <2 x i32>, <2 x i32> } poison, <2 x i32> {{%.*}}, 0
; CHECK-NEXT:    %r = insertvalue { <2 x i32>, <2 x i32> } [[EVEN]], <2 x i32> {{%.*}}, 1
define { <2 x i32>, <2 x i32> } @deinterleave(<4 x i32> %v) {
  %r = call { <2 x i32>, <2 x i32> } @llvm.vector.deinterleave2.v4i32(<4 x i32> %v)
  ret { <2 x i32>, <2 x i32> } %r
}

; Scatters become branches around stores, with the alignment the scatter
; gives its pointers; the successor's PHI names the last block; every new
; instruction carries the call's location and annotation.
; CHECK-LABEL: define void @scatter(<3 x i64> %v, <3 x ptr> %p, <3 x i1> %m, i1 %c)
; CHECK-NEXT:  entry:
; CHECK-NEXT:    [[M0:%.*]] = extractelement <3 x i1> %m, i64 0, !dbg [[LOC:![0-9]+]], !annotation [[NOTE:![0-9]+]]
; CHECK-NEXT:    br i1 [[M0]], label %store.0, label %cont.0, !dbg [[LOC]], !annotation [[NOTE]]
; CHECK:       cont.0:
; CHECK:       cont.1:
; CHECK:       cont.2:
; CHECK-NEXT:    br i1 %c, label %next, label %exit
; CHECK:       store.2:
; CHECK-NEXT:    [[V2:%.*]] = extractelement <3 x i64> %v, i64 2, !dbg [[LOC]]
; CHECK-NEXT:    [[P2:%.*]] = extractelement <3 x ptr> %p, i64 2, !dbg [[LOC]]
; CHECK-NEXT:    store i64 [[V2]], ptr [[P2]], align 4, !dbg [[LOC]], !annotation [[NOTE]]
; CHECK-NEXT:    br label %cont.2, !dbg [[LOC]]
; CHECK:       store.1:
; CHECK:       store.0:
; CHECK:       next:
; CHECK:       exit:
; CHECK-NEXT:    %from = phi i32 [ 0, %cont.2 ], [ 1, %next ]
define void @scatter(<3 x i64> %v, <3 x ptr> %p, <3 x i1> %m, i1 %c) !dbg !5 {
entry:
  call void @llvm.masked.scatter.v3i64.v3p0(<3 x i64> %v, <3 x ptr> align 4 %p, <3 x i1> %m), !dbg !8, !annotation !9
  br i1 %c, label %next, label %exit
next:
  br label %exit
exit:
  %from = phi i32 [ 0, %entry ], [ 1, %next ]
  ret void
}

; An unreachable block is not seeded.
; CHECK-LABEL: define i32 @unreachable(<2 x i32> %v)
; CHECK:       dead:
; CHECK-NEXT:    %r = call i32 @llvm.vector.reduce.add.v2i32(<2 x i32> %v)
define i32 @unreachable(<2 x i32> %v) {
entry:
  ret i32 0
dead:
  %r = call i32 @llvm.vector.reduce.add.v2i32(<2 x i32> %v)
  ret i32 %r
}

; CHECK-NOT: declare ptr @malloc
; CHECK-NOT: declare void @free
; HOST:      declare ptr @malloc
declare ptr @malloc(i64)
declare void @free(ptr)

!llvm.dbg.cu = !{!0}
!llvm.module.flags = !{!3}
!0 = distinct !DICompileUnit(language: DW_LANG_C, file: !1, producer: "test", isOptimized: false, runtimeVersion: 0, emissionKind: FullDebug)
!1 = !DIFile(filename: "scatter.c", directory: "/")
!3 = !{i32 2, !"Debug Info Version", i32 3}
!5 = distinct !DISubprogram(name: "scatter", scope: !1, file: !1, line: 1, type: !6, unit: !0, spFlags: DISPFlagDefinition)
!6 = !DISubroutineType(types: !{})
!8 = !DILocation(line: 2, column: 3, scope: !5)
!9 = !{!"scatter note"}
